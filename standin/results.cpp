/*
 * Finds result files on disk and reads them into ResultFile records. ListResults walks the folder
 * and LoadResult fetches one file by name; both accept names through IsResultName and fill the
 * record with ReadContent. Nothing is cached, so a file added or changed on disk shows up at the
 * next call.
 */
#include "results.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace msup::standin {
namespace {

namespace fs = std::filesystem;

const fs::path kResultsFolder = fs::path("assetto") / "results";

// Needs at least one character before ".json". Refusing separators and a leading dot keeps a
// requested name such as "../x.json" from leading out of kResultsFolder.
bool IsResultName(const std::string& name) {
  return name.size() > 5 && name.ends_with(".json") && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.front() != '.';
}

// Numbers become their JSON text, so 83456 gives "83456"; a missing member or another type gives
// an empty string.
std::string Text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

void ReadContent(const fs::path& file, ResultFile& result) {
  std::ifstream in(file, std::ios::binary);
  nlohmann::json root = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return;  // not JSON, or not a result record: name and size only
  result.type = Text(root, "Type");
  result.track = Text(root, "TrackName");
  result.recorded_by = Text(root, "ServerID");
  auto rows = root.find("Result");
  if (rows == root.end() || !rows->is_array()) return;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    result.rows.push_back({Text(row, "DriverName"), Text(row, "CarModel"), Text(row, "BestLap"),
                           Text(row, "TotalTime")});
  }
}

}  // namespace

std::vector<ResultFile> ListResults() {
  std::vector<ResultFile> results;
  std::error_code ec;
  // A missing folder sets ec and yields an empty list. The separate file_ec keeps a failed check
  // on one file from ending the walk.
  for (fs::directory_iterator it(kResultsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code file_ec;
    if (!IsResultName(name) || !it->is_regular_file(file_ec)) continue;
    ResultFile result;
    result.name = name;
    result.size = it->file_size(file_ec);
    ReadContent(it->path(), result);
    results.push_back(std::move(result));
  }
  // Directory order is unspecified, so sorting makes the list repeatable.
  std::sort(results.begin(), results.end(),
            [](const ResultFile& a, const ResultFile& b) { return a.name < b.name; });
  return results;
}

std::optional<ResultFile> LoadResult(const std::string& name) {
  if (!IsResultName(name)) return std::nullopt;
  fs::path file = kResultsFolder / name;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  ResultFile result;
  result.name = name;
  result.size = fs::file_size(file, ec);
  ReadContent(file, result);
  return result;
}

}  // namespace msup::standin
