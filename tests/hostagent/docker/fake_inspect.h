// Docker's answer to `docker inspect --type container NAME...`, for the
// recording fakes that model an engine: the found containers in one array,
// each under its Name, and for every missing one exit status 1 with Docker's
// message after the array.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_runner.h"

namespace zel::testsupport {

// ElementOf gives a container's inspect element (an object, or an array whose
// first element is taken), or nothing when there is no such container.
using ElementOf = std::function<std::optional<std::string>(const std::string& name)>;

inline bool IsContainerInspect(const std::vector<std::string>& args) {
  return args.size() >= 4 && args[0] == "inspect" && args[1] == "--type" && args[2] == "container" &&
         args[3] != "--format";
}

// IsRunStateInspect is the settle check's `docker inspect --type container
// --format FORMAT NAME`.
inline bool IsRunStateInspect(const std::vector<std::string>& args) {
  return args.size() == 6 && args[0] == "inspect" && args[1] == "--type" && args[2] == "container" &&
         args[3] == "--format";
}

inline FakeRunner::Reply AnswerContainerInspect(const std::vector<std::string>& args, const ElementOf& element) {
  base::json::Value found = base::json::Value::Array();
  std::string missing;
  for (size_t i = 3; i < args.size(); ++i) {
    std::optional<std::string> text = element(args[i]);
    if (!text) {
      missing += "Error response from daemon: No such container: " + args[i] + "\n";
      continue;
    }
    auto v = base::json::Parse(*text);
    base::json::Value object = base::json::Value::Object();
    if (v.ok() && v->kind() == base::json::Kind::kArray && !v->Items().empty()) object = v->Items().front();
    if (v.ok() && v->kind() == base::json::Kind::kObject) object = *v;
    object.Set("Name", base::json::Value::String("/" + args[i]));
    found.MutableItems().push_back(object);
  }
  std::string out = base::json::EncodeIndent(found) + "\n" + missing;
  return missing.empty() ? FakeRunner::Ok(out) : FakeRunner::Fail(out);
}

}  // namespace zel::testsupport
