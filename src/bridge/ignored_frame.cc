/*
 * Gives the first reason a frame from the extension is not passed on, checking in order: JSON
 * syntax, whether it is an object, the type of each member, then the "type" value and
 * "handover_id". It returns an empty string when none applies.
 */
#include "bridge/ignored_frame.h"

#include "extension/applied_report.h"
#include "json/json.h"

namespace omrel {

std::string whyIgnored(std::string_view raw) {
  // validate returns an error for anything that is not one complete JSON value, trailing text
  // included.
  if (json::validate(raw)) return "not JSON";
  AppliedReport report;
  const auto fields = report.fields();
  // Each member alone, so that the reason names the one of the wrong type.
  static constexpr std::string_view wrongType[] = {
      "\"type\" is not a string",
      "\"handover_id\" is not a string",
      "\"applied\" is not an integer literal within 64 bits",
      "\"error\" is not a string",
  };
  // With no fields, only a top level that is not an object fails; "null" passes and is later
  // reported as having no "type".
  if (json::readRecord(raw, {})) return "not a JSON object";
  if (json::readRecord(raw, fields)) {
    for (size_t i = 0; i < std::size(fields); ++i) {
      // Retries each field alone to name the mistyped one; wrongType must list its reasons in the
      // order of report.fields().
      if (json::readRecord(raw, std::span(&fields[i], 1))) return std::string(wrongType[i]);
    }
  }
  if (report.type.empty()) return "no \"type\"";
  // Known message types get their own reason; all other values get the generic one below, which
  // never echoes the value.
  if (report.type == "hello" || report.type == "status" || report.type == "deliver") {
    return "a \"" + report.type + "\" message, where only \"applied\" is taken";
  }
  if (report.type != "applied") return "its \"type\" is not \"applied\"";
  if (report.handoverID.empty()) return "an \"applied\" message without a \"handover_id\"";
  return {};
}

}  // namespace omrel
