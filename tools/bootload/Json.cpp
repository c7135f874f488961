#include "Json.h"

#include <cstdio>

namespace Bootload {

std::string JsonString(std::string_view szBytes) {
  std::string szOut = "\"";
  for (const char c : szBytes) {
    const auto uc = static_cast<unsigned char>(c);
    switch (uc) {
      case '"':
        szOut += "\\\"";
        break;
      case '\\':
        szOut += "\\\\";
        break;
      case '\n':
        szOut += "\\n";
        break;
      case '\r':
        szOut += "\\r";
        break;
      case '\t':
        szOut += "\\t";
        break;
      default:
        if (uc < 0x20 || uc >= 0x7F) {
          char szEscape[8];
          std::snprintf(szEscape, sizeof szEscape, "\\u%04x", uc);
          szOut += szEscape;
        } else {
          szOut += c;
        }
    }
  }
  return szOut + "\"";
}

void JsonObject::Key(std::string_view szKey) {
  if (!m_body.empty()) m_body += ",";
  m_body += JsonString(szKey) + ":";
}

JsonObject& JsonObject::Bool(std::string_view szKey, bool bValue) {
  Key(szKey);
  m_body += bValue ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Number(std::string_view szKey, std::int64_t nValue) {
  Key(szKey);
  m_body += std::to_string(nValue);
  return *this;
}

JsonObject& JsonObject::OptionalNumber(std::string_view szKey, std::optional<std::int64_t> nValue) {
  Key(szKey);
  m_body += nValue ? std::to_string(*nValue) : "null";
  return *this;
}

JsonObject& JsonObject::String(std::string_view szKey, std::string_view szValue) {
  Key(szKey);
  m_body += JsonString(szValue);
  return *this;
}

JsonObject& JsonObject::OptionalString(std::string_view szKey,
                                       const std::optional<std::string>& szValue) {
  Key(szKey);
  m_body += szValue ? JsonString(*szValue) : "null";
  return *this;
}

JsonObject& JsonObject::Strings(std::string_view szKey, const std::vector<std::string>& szValues) {
  Key(szKey);
  m_body += "[";
  for (std::size_t i = 0; i < szValues.size(); ++i) {
    if (i > 0) m_body += ",";
    m_body += JsonString(szValues[i]);
  }
  m_body += "]";
  return *this;
}

JsonObject& JsonObject::Numbers(std::string_view szKey, const std::vector<std::int32_t>& nValues) {
  Key(szKey);
  m_body += "[";
  for (std::size_t i = 0; i < nValues.size(); ++i) {
    if (i > 0) m_body += ",";
    m_body += std::to_string(nValues[i]);
  }
  m_body += "]";
  return *this;
}

JsonObject& JsonObject::Raw(std::string_view szKey, std::string_view szJson) {
  Key(szKey);
  m_body += szJson;
  return *this;
}

JsonObject& JsonObject::Append(const JsonObject& other) {
  if (other.m_body.empty()) return *this;
  if (!m_body.empty()) m_body += ",";
  m_body += other.m_body;
  return *this;
}

}  // namespace Bootload
