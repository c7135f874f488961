// Umbrella header: everything a host program needs.
#pragma once

#include <bootloader/comms/AsynchronousNetworkClient.h>
#include <bootloader/comms/DataPacket.h>
#include <bootloader/comms/DeviceAddress.h>
#include <bootloader/comms/DeviceError.h>
#include <bootloader/comms/EventArgs.h>
#include <bootloader/comms/ICommunicationDevice.h>
#include <bootloader/comms/ReceiveData.h>
#include <bootloader/comms/ReceivedDataEventArgs.h>
#include <bootloader/comms/SerialPort.h>
#include <bootloader/comms/UDPPort.h>
#include <bootloader/interface/BootloaderEventArgs.h>
#include <bootloader/interface/BootloaderSettings.h>
#include <bootloader/interface/Bootloader_Base.h>
#include <bootloader/interface/Clock.h>
#include <bootloader/interface/Events.h>
#include <bootloader/interface/IBootloader.h>
#include <bootloader/interface/ImageFacts.h>
#include <bootloader/interface/ScaledClock.h>
#include <bootloader/interface/SlotListing.h>
#include <bootloader/interface/SubscriberList.h>
#include <bootloader/legacy/Crc16Word.h>
#include <bootloader/legacy/LegacyBootloader.h>
#include <bootloader/packet/CQVDBootLoader.h>
#include <bootloader/simulation/SimulationBootloader.h>
