// A small JSON writer for the tool's one result object. Texts from the library
// are byte strings; each byte goes out as the character of that code
// (Latin-1), escaped so that the output is plain ASCII and a zero byte or a
// byte above 0x7F survives exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Bootload {

// `szBytes` as a quoted JSON string.
std::string JsonString(std::string_view szBytes);

// Builds one object, member by member, in the order they are added.
class JsonObject {
 public:
  JsonObject& Bool(std::string_view szKey, bool bValue);
  JsonObject& Number(std::string_view szKey, std::int64_t nValue);
  // null when empty.
  JsonObject& OptionalNumber(std::string_view szKey, std::optional<std::int64_t> nValue);
  JsonObject& String(std::string_view szKey, std::string_view szValue);
  JsonObject& OptionalString(std::string_view szKey, const std::optional<std::string>& szValue);
  JsonObject& Strings(std::string_view szKey, const std::vector<std::string>& szValues);
  JsonObject& Numbers(std::string_view szKey, const std::vector<std::int32_t>& nValues);
  // `szJson` is already JSON (an object or an array of them).
  JsonObject& Raw(std::string_view szKey, std::string_view szJson);

  // Appends the members of `other`, in their order.
  JsonObject& Append(const JsonObject& other);

  [[nodiscard]] std::string Text() const { return "{" + m_body + "}"; }

 private:
  void Key(std::string_view szKey);
  std::string m_body;
};

}  // namespace Bootload
