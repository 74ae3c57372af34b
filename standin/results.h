#pragma once
// The result files the stand-in holds: the *.json files in assetto/results/ of its working
// directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace msup::standin {

struct ResultRow {
  std::string driver;
  std::string car;
  std::string best_lap;
  std::string total_time;
};

struct ResultFile {
  std::string name;  // file name, e.g. "2021_3_1_RACE.json"
  uintmax_t size = 0;
  // From the file's content when it is a JSON object with these members; empty otherwise.
  std::string type;
  std::string track;
  std::string recorded_by;  // "ServerID": the instance that recorded it
  std::vector<ResultRow> rows;
};

// Every held result file, sorted by name.
std::vector<ResultFile> ListResults();

// The named result with its content; nothing when the name is not a held result file (also
// for names that are not a plain file name).
std::optional<ResultFile> LoadResult(const std::string& name);

}  // namespace msup::standin
