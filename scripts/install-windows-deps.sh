#!/usr/bin/env bash
# The Debian packages of the Windows cross build and its tests under Wine.
exec bash "$(dirname "$0")/install-deps.sh" --windows
