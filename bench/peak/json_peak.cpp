// json_peak parses one file with the program's JSON layer and prints its size
// and node count; scripts/bench_json_memory.sh runs it under /usr/bin/time -v
// to show peak memory against input size.
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/json.h"

namespace {

size_t countNodes(const zel::base::json::Value& v) {
  size_t n = 1;
  for (const auto& item : v.Items()) n += countNodes(item);
  for (const auto& member : v.Members()) n += countNodes(member.second);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: json_peak FILE\n");
    return 2;
  }
  auto data = zel::base::ReadFile(argv[1]);
  if (!data.ok()) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  auto parsed = zel::base::json::Parse(*data);
  if (!parsed.ok()) {
    std::fprintf(stderr, "parse: %s\n", parsed.error().message().c_str());
    return 1;
  }
  std::printf("bytes=%zu nodes=%zu raw=%zu\n", data->size(), countNodes(*parsed), parsed->RawText().size());
  return 0;
}
