// An "applied" report from the extension: the members the bridge reads from
// it and the table that reads them, for the relay loop that passes the
// report on to the daemon and for the reason it gives for a frame it
// ignores. Plain data, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "json/json.h"

namespace omrel {

struct AppliedReport {
  std::string type;
  std::string handoverID;
  int64_t applied = 0;
  std::string error;

  // The fields that fill this record from a JSON object: "type",
  // "handover_id", "applied" and "error", in that order. They point into
  // this record, which must stay where it is while they are used.
  std::array<json::Field, 4> fields() {
    return {json::text("type", &type), json::text("handover_id", &handoverID),
            json::integer("applied", &applied), json::text("error", &error)};
  }
};

}  // namespace omrel
