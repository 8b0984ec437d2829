// zel-fake-docker stands in for the Docker CLI on a host of the fleet: the
// commands and output formats the host agent uses, with the daemon's error
// texts, over one engine kept in files. Many agents on one machine each get
// their own engine (FAKE_DOCKER_DIR) and so never see each other's
// containers, and no real engine has to hold hundreds of them.
//
// An image is a small text archive (see kImageMagic) that names its tag, its
// environment and labels, and whether its containers crash. A crashing
// container under a restart policy restarts once a second for as long as it
// runs, so its restart count and start time move between two inspections;
// without a restart policy it has exited with code 1.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace {

using Value = zel::base::json::Value;
using zel::base::TrimSpace;
using zel::base::json::Kind;

// Load accepts an archive only when its first line, trimmed of spaces, equals this text; the
// remaining lines are "key value" pairs.
constexpr std::string_view kImageMagic = "zel-fake-docker-image v1";
// Size cap passed to ReadFileLimited for image archives and for --env-file files (1 << 20 bytes).
constexpr size_t kMaxArchiveBytes = 1 << 20;
// Size cap passed to ReadFileLimited when reading engine.json.
constexpr size_t kMaxEngineBytes = 16 << 20;

// A loaded image: Tags hold full "repo:tag" strings that FindImage compares exactly, and Crash is
// copied into each container run from it.
struct Image {
  std::string ID{};  // sha256:<hex of the archive>
  std::vector<std::string> Tags{};
  std::vector<std::string> Env{};
  std::vector<std::pair<std::string, std::string>> Labels{};
  bool Crash = false;
};

struct Mount {
  std::string Source, Destination;
};

// A container as persisted: it stores only what commands set, and its state at a given instant is
// derived by ViewOf, so crash restarts need no background process. The Network and RestartPolicy
// defaults hold only for containers built in code; LoadEngine overwrites them with the stored
// strings, which are empty when absent.
struct Container {
  std::string ID, Name, Image, ImageID, Created;
  std::vector<std::string> Env;
  std::vector<std::pair<std::string, std::string>> Labels;
  std::string Network = "default", RestartPolicy = "no";
  bool Privileged = false;
  std::vector<std::string> CapAdd, Devices;
  std::vector<Mount> Mounts;
  bool Running = false;
  bool Crash = false;
  // Nanoseconds since the Unix epoch; 0 means never, which FormatNs prints as the zero time and
  // ViewOf turns into status "created".
  int64_t StartedNs = 0, FinishedNs = 0, ExitCode = 0, RestartCount = 0;
};

// The whole engine is read at the start of each command and written back after a changing one;
// container order is the order ps lists them and lookups try them.
struct Engine {
  std::vector<Image> Images;
  std::vector<Container> Containers;
};

// Failure ends the command with Docker's words on standard error.
struct Failure {
  std::string message;
  int code = 1;
};

// A trailing newline adds no empty last element, while blank lines in the middle stay as "", e.g.
// "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

int64_t NowNs() { return zel::base::Time::Now().UnixNanos(); }

// Zero prints the zero time, as Docker shows a container that never finished; otherwise the value
// is split into seconds and nanoseconds, e.g. 1500000000 becomes 1 s and 500000000 ns.
std::string FormatNs(int64_t ns) {
  if (ns == 0) return "0001-01-01T00:00:00Z";
  return zel::base::Time::FromUnix(ns / 1000000000, static_cast<int32_t>(ns % 1000000000)).UTC().FormatRFC3339Nano();
}

// Returns 2 * bytes hex characters, so RunCmd's 32 bytes give a 64-character id.
std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string raw;
  for (size_t i = 0; i < bytes; ++i) raw.push_back(static_cast<char>(rd() & 0xff));
  return zel::base::HexEncode(raw);
}

Value LabelsJSON(const std::vector<std::pair<std::string, std::string>>& labels) {
  Value o = Value::Object();
  for (const auto& [k, v] : labels) o.Set(k, Value::String(v));
  return o;
}

// Replaces the value of an existing key in place, else appends, so keys stay unique and keep their
// first position.
void SetLabel(std::vector<std::pair<std::string, std::string>>* labels, const std::string& k, const std::string& v) {
  for (auto& kv : *labels) {
    if (kv.first == k) {
      kv.second = v;
      return;
    }
  }
  labels->emplace_back(k, v);
}

// The key is the text before the first '=' (the whole entry when there is none); a matching entry
// is replaced in place, so later -e flags override the image's environment and earlier flags.
void SetEnv(std::vector<std::string>* env, const std::string& entry) {
  const std::string key = entry.substr(0, entry.find('='));
  for (auto& e : *env) {
    if (e.substr(0, e.find('=')) == key) {
      e = entry;
      return;
    }
  }
  env->push_back(entry);
}

// ---- the engine's files ------------------------------------------------------

std::string EngineDir() {
  // An unset variable gives an empty string, which main refuses as no engine.
  const char* dir = std::getenv("FAKE_DOCKER_DIR");
  return dir != nullptr ? std::string(dir) : std::string();
}

// A missing key or a non-string value reads as "", so old or partial engine files still load.
std::string StringAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr && f->kind() == Kind::kString ? f->Text() : "";
}

// The number's text is parsed base 10; strtoll stops at a '.' or exponent, so a fractional value
// is truncated, and a missing one is 0.
int64_t IntAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  if (f == nullptr || f->kind() != Kind::kNumber) return 0;
  return std::strtoll(f->Text().c_str(), nullptr, 10);
}

bool BoolAt(const Value& v, std::string_view key) {
  const Value* f = v.Find(key);
  return f != nullptr && f->kind() == Kind::kBool && f->AsBool();
}

// Each item's Text is taken whatever its kind.
std::vector<std::string> StringsAt(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const Value* f = v.Find(key); f != nullptr && f->kind() == Kind::kArray) {
    for (const auto& item : f->Items()) out.push_back(item.Text());
  }
  return out;
}

// Labels keep the order in which Members yields them.
std::vector<std::pair<std::string, std::string>> LabelsAt(const Value& v, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  if (const Value* f = v.Find(key); f != nullptr && f->kind() == Kind::kObject) {
    for (const auto& [k, val] : f->Members()) out.emplace_back(k, val.Text());
  }
  return out;
}

// A missing engine file is an empty engine, the state of a fresh FAKE_DOCKER_DIR; other read
// errors and bad JSON become "Cannot connect" failures like an unreachable daemon. Missing arrays
// leave lists empty and missing fields take zero values.
std::optional<Failure> LoadEngine(const std::string& path, Engine* e) {
  auto text = zel::base::ReadFileLimited(path, kMaxEngineBytes);
  if (!text.ok()) {
    if (zel::base::IsNotExist(text.error())) return std::nullopt;
    return Failure{"Cannot connect to the Docker daemon: " + text.error().message()};
  }
  auto v = zel::base::json::Parse(*text);
  if (!v.ok()) return Failure{"Cannot connect to the Docker daemon: engine state " + path + ": " + v.error().message()};
  if (const Value* imgs = v->Find("images"); imgs && imgs->kind() == Kind::kArray) {
    for (const auto& i : imgs->Items()) {
      e->Images.push_back(Image{.ID = StringAt(i, "id"),
                                .Tags = StringsAt(i, "tags"),
                                .Env = StringsAt(i, "env"),
                                .Labels = LabelsAt(i, "labels"),
                                .Crash = BoolAt(i, "crash")});
    }
  }
  if (const Value* cs = v->Find("containers"); cs && cs->kind() == Kind::kArray) {
    for (const auto& c : cs->Items()) {
      Container k;
      k.ID = StringAt(c, "id");
      k.Name = StringAt(c, "name");
      k.Image = StringAt(c, "image");
      k.ImageID = StringAt(c, "image_id");
      k.Created = StringAt(c, "created");
      k.Env = StringsAt(c, "env");
      k.Labels = LabelsAt(c, "labels");
      k.Network = StringAt(c, "network");
      k.RestartPolicy = StringAt(c, "restart_policy");
      k.Privileged = BoolAt(c, "privileged");
      k.CapAdd = StringsAt(c, "cap_add");
      k.Devices = StringsAt(c, "devices");
      if (const Value* ms = c.Find("mounts"); ms && ms->kind() == Kind::kArray) {
        for (const auto& m : ms->Items()) k.Mounts.push_back({StringAt(m, "source"), StringAt(m, "destination")});
      }
      k.Running = BoolAt(c, "running");
      k.Crash = BoolAt(c, "crash");
      k.StartedNs = IntAt(c, "started_ns");
      k.FinishedNs = IntAt(c, "finished_ns");
      k.ExitCode = IntAt(c, "exit_code");
      k.RestartCount = IntAt(c, "restart_count");
      e->Containers.push_back(std::move(k));
    }
  }
  return std::nullopt;
}

// Writes every field LoadEngine reads under the same keys, so a load and save round-trip the
// engine.
std::optional<Failure> SaveEngine(const std::string& path, const Engine& e) {
  Value imgs = Value::Array();
  for (const auto& i : e.Images) {
    Value o = Value::Object();
    o.Set("id", Value::String(i.ID));
    o.Set("tags", Value::StringArray(i.Tags));
    o.Set("env", Value::StringArray(i.Env));
    o.Set("labels", LabelsJSON(i.Labels));
    o.Set("crash", Value::Bool(i.Crash));
    imgs.Push(std::move(o));
  }
  Value cs = Value::Array();
  for (const auto& c : e.Containers) {
    Value o = Value::Object();
    o.Set("id", Value::String(c.ID));
    o.Set("name", Value::String(c.Name));
    o.Set("image", Value::String(c.Image));
    o.Set("image_id", Value::String(c.ImageID));
    o.Set("created", Value::String(c.Created));
    o.Set("env", Value::StringArray(c.Env));
    o.Set("labels", LabelsJSON(c.Labels));
    o.Set("network", Value::String(c.Network));
    o.Set("restart_policy", Value::String(c.RestartPolicy));
    o.Set("privileged", Value::Bool(c.Privileged));
    o.Set("cap_add", Value::StringArray(c.CapAdd));
    o.Set("devices", Value::StringArray(c.Devices));
    Value ms = Value::Array();
    for (const auto& m : c.Mounts) {
      Value mo = Value::Object();
      mo.Set("source", Value::String(m.Source));
      mo.Set("destination", Value::String(m.Destination));
      ms.Push(std::move(mo));
    }
    o.Set("mounts", std::move(ms));
    o.Set("running", Value::Bool(c.Running));
    o.Set("crash", Value::Bool(c.Crash));
    o.Set("started_ns", Value::Int(c.StartedNs));
    o.Set("finished_ns", Value::Int(c.FinishedNs));
    o.Set("exit_code", Value::Int(c.ExitCode));
    o.Set("restart_count", Value::Int(c.RestartCount));
    cs.Push(std::move(o));
  }
  Value root = Value::Object();
  root.Set("images", std::move(imgs));
  root.Set("containers", std::move(cs));
  // Whoever reads the engine (the fleet's report, a killed agent's next
  // call) sees the old state or the new one, never half of one.
  if (auto err = zel::base::WriteFileAtomic(path, zel::base::json::EncodeIndent(root) + "\n", 0644)) {
    return Failure{"Error response from daemon: " + err.message()};
  }
  return std::nullopt;
}

// ---- what a container looks like at this instant --------------------------------

struct RunView {
  bool Running = false, Restarting = false;
  int64_t RestartCount = 0, StartedNs = 0, ExitCode = 0;
  std::string Status{};  // "running", "exited", "created"
};

// Nothing is stored between commands: a crashing running container is computed afresh at each
// look. With no restart policy it shows as exited with code 1; with one, whole seconds since its
// start count as restarts. Example: StartedNs 10 s, now 13.4 s, policy "always" gives 3 more
// restarts and a start time of 13 s.
RunView ViewOf(const Container& c, int64_t now) {
  RunView v{.Running = c.Running, .RestartCount = c.RestartCount, .StartedNs = c.StartedNs, .ExitCode = c.ExitCode};
  if (c.Running && c.Crash) {
    if (c.RestartPolicy == "no" || c.RestartPolicy.empty()) {
      v.Running = false;
      v.ExitCode = 1;
    } else {
      // Its process dies at once; the restart policy brings it back every
      // second, so each look finds a new start and a higher count.
      const int64_t restarts = (now - c.StartedNs) / 1000000000;
      v.RestartCount += restarts;
      v.StartedNs += restarts * 1000000000;
    }
  }
  // "created" only for a container never started; a stopped or crashed one is "exited".
  v.Status = v.Running ? "running" : (c.StartedNs == 0 ? "created" : "exited");
  return v;
}

// Truncates to whole units like the CLI's wording: 0.7 s is "Less than a second", 90 s is "About a
// minute", 3 h is "3 hours", 50 h is "2 days".
std::string HumanDuration(int64_t ns) {
  const int64_t s = ns / 1000000000;
  if (s < 1) return "Less than a second";
  if (s == 1) return "1 second";
  if (s < 60) return std::to_string(s) + " seconds";
  const int64_t m = s / 60;
  if (m == 1) return "About a minute";
  if (m < 60) return std::to_string(m) + " minutes";
  const int64_t h = m / 60;
  if (h == 1) return "About an hour";
  if (h < 48) return std::to_string(h) + " hours";
  return std::to_string(h / 24) + " days";
}

// Exit age counts from the later of the stored finish and the viewed start; a crashed container
// without a policy has no finish time, so its age runs from its start, e.g. "Exited (1) 5 seconds
// ago".
std::string StatusText(const Container& c, const RunView& v, int64_t now) {
  if (v.Running) return "Up " + HumanDuration(now - v.StartedNs);
  if (v.Status == "created") return "Created";
  return "Exited (" + std::to_string(v.ExitCode) + ") " + HumanDuration(now - std::max(c.FinishedNs, v.StartedNs)) +
         " ago";
}

// The subset of docker inspect the agent reads. Image is the image id while Config.Image is the
// reference given to run; Name gets Docker's leading "/"; CapAdd is null when empty. Devices split
// at the first colon: "/dev/a:/dev/b" maps host /dev/a to /dev/b, and "/dev/fuse" maps to itself.
Value InspectJSON(const Container& c, int64_t now) {
  const RunView v = ViewOf(c, now);
  Value o = Value::Object();
  o.Set("Id", Value::String(c.ID));
  o.Set("Created", Value::String(c.Created));
  Value state = Value::Object();
  state.Set("Status", Value::String(v.Status));
  state.Set("Running", Value::Bool(v.Running));
  state.Set("Paused", Value::Bool(false));
  state.Set("Restarting", Value::Bool(v.Restarting));
  state.Set("ExitCode", Value::Int(v.ExitCode));
  state.Set("StartedAt", Value::String(FormatNs(v.StartedNs)));
  state.Set("FinishedAt", Value::String(FormatNs(c.FinishedNs)));
  o.Set("State", std::move(state));
  o.Set("Image", Value::String(c.ImageID));
  o.Set("Name", Value::String("/" + c.Name));
  o.Set("RestartCount", Value::Int(v.RestartCount));
  Value host = Value::Object();
  host.Set("NetworkMode", Value::String(c.Network));
  Value policy = Value::Object();
  policy.Set("Name", Value::String(c.RestartPolicy));
  policy.Set("MaximumRetryCount", Value::Int(0));
  host.Set("RestartPolicy", std::move(policy));
  host.Set("Privileged", Value::Bool(c.Privileged));
  host.Set("CapAdd", c.CapAdd.empty() ? Value::Null() : Value::StringArray(c.CapAdd));
  Value devices = Value::Array();
  for (const auto& d : c.Devices) {
    const size_t colon = d.find(':');
    Value dev = Value::Object();
    dev.Set("PathOnHost", Value::String(d.substr(0, colon)));
    dev.Set("PathInContainer", Value::String(colon == std::string::npos ? d : d.substr(colon + 1)));
    dev.Set("CgroupPermissions", Value::String("rwm"));
    devices.Push(std::move(dev));
  }
  host.Set("Devices", std::move(devices));
  o.Set("HostConfig", std::move(host));
  Value mounts = Value::Array();
  for (const auto& m : c.Mounts) {
    Value mo = Value::Object();
    mo.Set("Type", Value::String("bind"));
    mo.Set("Source", Value::String(m.Source));
    mo.Set("Destination", Value::String(m.Destination));
    mo.Set("RW", Value::Bool(true));
    mounts.Push(std::move(mo));
  }
  o.Set("Mounts", std::move(mounts));
  Value config = Value::Object();
  config.Set("Env", Value::StringArray(c.Env));
  config.Set("Image", Value::String(c.Image));
  config.Set("Labels", LabelsJSON(c.Labels));
  o.Set("Config", std::move(config));
  return o;
}

Value ImageJSON(const Image& i) {
  Value o = Value::Object();
  o.Set("Id", Value::String(i.ID));
  o.Set("RepoTags", Value::StringArray(i.Tags));
  Value config = Value::Object();
  config.Set("Env", Value::StringArray(i.Env));
  config.Set("Labels", LabelsJSON(i.Labels));
  o.Set("Config", std::move(config));
  return o;
}

// Keys are the ps --format field names; the id is cut to 12 characters as ps shows it.
Value PsJSON(const Container& c, int64_t now) {
  const RunView v = ViewOf(c, now);
  Value o = Value::Object();
  o.Set("ID", Value::String(c.ID.substr(0, 12)));
  o.Set("Names", Value::String(c.Name));
  o.Set("Image", Value::String(c.Image));
  o.Set("Status", Value::String(StatusText(c, v, now)));
  o.Set("State", Value::String(v.Status));
  o.Set("Labels", LabelsJSON(c.Labels));
  return o;
}

// ---- Go-template formats, the part of them the agent and operators use ---------

// Scalar prints a value the way a template prints it.
std::string Scalar(const Value& v) {
  // Null prints "<no value>" as a Go template does, and objects and arrays print as their JSON
  // encoding.
  switch (v.kind()) {
    case Kind::kNull:
      return "<no value>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kString:
    case Kind::kNumber:
      return v.Text();
    default:
      return zel::base::json::Encode(v);
  }
}

// ".State.Status" looks up "State" then "Status"; a step through a non-object or a missing key
// yields null.
const Value* Walk(const Value& root, std::string_view path) {
  // path is ".A.B" or "."
  const Value* cur = &root;
  if (path == ".") return cur;
  size_t i = 1;
  while (cur != nullptr && i <= path.size()) {
    size_t dot = path.find('.', i);
    std::string_view key = path.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    cur = cur->kind() == Kind::kObject ? cur->Find(key) : nullptr;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return cur;
}

// Supports only {{.Path}}, {{json .Path}} and {{index .Path "key"}}; any other action fails like
// an undefined function, and "{{" without "}}" fails as unclosed. Text outside actions is copied.
// A missing path prints "<no value>", or "null" under json. Since Fields splits on spaces, an
// index key cannot contain a space. On failure out keeps what was written so far.
std::optional<Failure> Execute(std::string_view tmpl, const Value& root, std::string* out) {
  size_t i = 0;
  while (i < tmpl.size()) {
    size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) {
      out->append(tmpl.substr(i));
      break;
    }
    out->append(tmpl.substr(i, open - i));
    size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) return Failure{"template parsing error: template: :1: unclosed action"};
    std::string action = TrimSpace(tmpl.substr(open + 2, close - open - 2));
    std::vector<std::string> words = zel::base::Fields(action);
    if (words.size() == 1 && words[0].front() == '.') {
      const Value* v = Walk(root, words[0]);
      out->append(v != nullptr ? Scalar(*v) : "<no value>");
    } else if (words.size() == 2 && words[0] == "json" && words[1].front() == '.') {
      const Value* v = Walk(root, words[1]);
      out->append(v != nullptr ? zel::base::json::Encode(*v) : "null");
    } else if (words.size() == 3 && words[0] == "index" && words[1].front() == '.' && words[2].size() >= 2 &&
               words[2].front() == '"' && words[2].back() == '"') {
      const Value* m = Walk(root, words[1]);
      const Value* v = m != nullptr && m->kind() == Kind::kObject
                           ? m->Find(std::string_view(words[2]).substr(1, words[2].size() - 2))
                           : nullptr;
      out->append(v != nullptr ? Scalar(*v) : "<no value>");
    } else {
      return Failure{"template parsing error: template: :1: function \"" + (words.empty() ? "" : words[0]) +
                     "\" not defined"};
    }
    i = close + 2;
  }
  return std::nullopt;
}

// ---- commands -------------------------------------------------------------------

Container* FindContainer(Engine& e, std::string_view ref) {
  // An exact name wins (a leading "/" is ignored); otherwise a ref of at least 4 characters
  // matches the first id it prefixes, e.g. "abcd" finds "abcd1234...". Both searches go in engine
  // order.
  std::string_view name = ref;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  for (auto& c : e.Containers) {
    if (c.Name == name) return &c;
  }
  // An id prefix of at least a few digits names a container too.
  if (ref.size() >= 4) {
    for (auto& c : e.Containers) {
      if (c.ID.compare(0, ref.size(), ref) == 0) return &c;
    }
  }
  return nullptr;
}

// A bare name gets ":latest", e.g. "agent" becomes "agent:latest", unless it starts with "sha256".
// Each image is tried by exact tag, full id, or a prefix of the hex after "sha256:" (skipping
// those 7 characters); the first match in engine order wins.
Image* FindImage(Engine& e, std::string_view ref) {
  std::string tag(ref);
  if (tag.find(':') == std::string::npos && tag.rfind("sha256", 0) != 0) tag += ":latest";
  for (auto& i : e.Images) {
    for (const auto& t : i.Tags) {
      if (t == tag) return &i;
    }
    if (i.ID == ref || (ref.size() >= 4 && i.ID.compare(7, ref.size(), ref) == 0)) return &i;
  }
  return nullptr;
}

std::string NoSuchContainer(std::string_view name) {
  return "Error response from daemon: No such container: " + std::string(name);
}

// Args walks one command's arguments: flags (with "--flag=value" or
// "--flag value") and positional words.
struct Parsed {
  // Flags are kept in order, repeats included, so -e, -v and --label can occur many times.
  std::vector<std::pair<std::string, std::string>> flags;
  std::vector<std::string> positional;
  // The last value of a repeated flag wins; an absent flag or a switch gives "".
  std::string Get(std::string_view name) const {
    std::string v;
    for (const auto& [k, val] : flags) {
      if (k == name) v = val;
    }
    return v;
  }
  bool Has(std::string_view name) const {
    for (const auto& kv : flags) {
      if (kv.first == name) return true;
    }
    return false;
  }
};

// Parse reads flags until the first positional word when stopAtPositional
// (docker run: what follows the image is the command); valued lists the
// flags that take a value.
Parsed Parse(const std::vector<std::string>& args, const std::vector<std::string>& valued, bool stopAtPositional) {
  // A lone "-" is positional. Only "--flag=value" is split at '='; a valued flag at the end with
  // no word after it gets "". With stopAtPositional every word after the first positional stays
  // positional: "--name a img -x" gives flag (--name, a) and positional {img, -x}.
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() > 1 && a[0] == '-' && (p.positional.empty() || !stopAtPositional)) {
      std::string name = a, value;
      if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end() && i + 1 < args.size()) {
        value = args[++i];
      }
      p.flags.emplace_back(name, value);
      continue;
    }
    p.positional.push_back(a);
    if (stopAtPositional) {
      p.positional.insert(p.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
  }
  return p;
}

// Unescape turns the two-character sequences \t and \n of a format into a
// tab and a new line, as the CLI does.
std::string Unescape(std::string s) {
  // Each replacement shrinks two characters to one and the search resumes after it, so a literal
  // "\t" in a format becomes one tab.
  for (const auto& [from, to] : {std::pair<std::string_view, char>{"\\t", '\t'}, {"\\n", '\n'}}) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, 2, 1, to);
  }
  return s;
}

// --format wins over -f when both are given.
std::string FormatFlag(const Parsed& p) { return Unescape(p.Has("--format") ? p.Get("--format") : p.Get("-f")); }

// Each name is tried as a container first unless --type image, then as an image when the type is
// image or unset, so --type container never finds an image. Unknown names are reported while the
// others still print, with exit 1; a template error ends at once with exit 1 and no standard
// output. With a format each object prints as one line, otherwise all as one indented JSON array.
int Inspect(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {"--format", "-f", "--type"}, false);
  const std::string format = FormatFlag(p);
  const bool images = p.Get("--type") == "image";
  const int64_t now = NowNs();
  Value all = Value::Array();
  std::string text;
  int code = 0;
  if (p.positional.empty()) {
    *err = "\"docker inspect\" requires at least 1 argument.\n";
    return 1;
  }
  for (const auto& name : p.positional) {
    Value v;
    if (!images && FindContainer(e, name) != nullptr) {
      v = InspectJSON(*FindContainer(e, name), now);
    } else if (FindImage(e, name) != nullptr && (images || p.Get("--type").empty())) {
      v = ImageJSON(*FindImage(e, name));
    } else {
      *err += "Error: No such object: " + name + "\n";
      code = 1;
      continue;
    }
    if (!format.empty()) {
      if (auto f = Execute(format, v, &text)) {
        *err += f->message + "\n";
        return 1;
      }
      text += "\n";
    } else {
      all.Push(std::move(v));
    }
  }
  *out = format.empty() ? zel::base::json::EncodeIndent(all) + "\n" : text;
  return code;
}

// Only "image inspect" is handled; with no names it prints an empty array and exits 0.
int ImageCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  if (args.empty() || args[0] != "inspect") {
    *err = "docker: 'image " + (args.empty() ? std::string() : args[0]) + "' is not a docker command.\n";
    return 1;
  }
  Parsed p = Parse({args.begin() + 1, args.end()}, {"--format", "-f"}, false);
  const std::string format = FormatFlag(p);
  Value all = Value::Array();
  std::string text;
  int code = 0;
  for (const auto& name : p.positional) {
    Image* i = FindImage(e, name);
    if (i == nullptr) {
      *err += "Error response from daemon: No such image: " + name + "\n";
      code = 1;
      continue;
    }
    if (!format.empty()) {
      if (auto f = Execute(format, ImageJSON(*i), &text)) {
        *err += f->message + "\n";
        return 1;
      }
      text += "\n";
    } else {
      all.Push(ImageJSON(*i));
    }
  }
  *out = format.empty() ? zel::base::json::EncodeIndent(all) + "\n" : text;
  return code;
}

// The image id is the SHA-256 of the whole archive, so loading the same bytes again replaces that
// image rather than adding one. Unknown keys are ignored and repeated tag or env lines accumulate.
int Load(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {"-i", "--input"}, false);
  std::string file = p.Has("-i") ? p.Get("-i") : p.Get("--input");
  // An empty -i/--input value gets the same message as a missing one.
  if (file.empty()) {
    *err = "requested load from stdin, but stdin is empty\n";
    return 1;
  }
  auto data = zel::base::ReadFileLimited(file, kMaxArchiveBytes);
  if (!data.ok()) {
    *err = "open " + file + ": no such file or directory\n";
    return 1;
  }
  std::vector<std::string> lines = SplitLines(*data);
  if (lines.empty() || TrimSpace(lines[0]) != kImageMagic) {
    *err = "Error response from daemon: Error processing tar file(exit status 1): unexpected EOF\n";
    return 1;
  }
  Image img{.ID = "sha256:" + zel::base::Sha256Hex(*data)};
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line = TrimSpace(lines[i]);
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : TrimSpace(line.substr(sp));
    if (key == "tag") img.Tags.push_back(value);
    if (key == "env") img.Env.push_back(value);
    if (key == "label") SetLabel(&img.Labels, value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    if (key == "crash") img.Crash = value == "true";
  }
  // A tag moves to the image loaded last; an image left without tags stays
  // for the containers that run it.
  for (auto& other : e.Images) {
    if (other.ID == img.ID) continue;
    for (const auto& t : img.Tags)
      other.Tags.erase(std::remove(other.Tags.begin(), other.Tags.end(), t), other.Tags.end());
  }
  // A reloaded image is replaced in place, keeping its position in the engine.
  bool known = false;
  for (auto& other : e.Images) {
    if (other.ID == img.ID) {
      other = img;
      known = true;
    }
  }
  if (!known) e.Images.push_back(img);
  for (const auto& t : img.Tags) *out += "Loaded image: " + t + "\n";
  if (img.Tags.empty()) *out += "Loaded image ID: " + img.ID + "\n";
  return 0;
}

// The restart count survives a start; only the start time and exit code reset.
void Start(Container& c, int64_t now) {
  c.Running = true;
  c.StartedNs = now;
  c.ExitCode = 0;
}

// Restarts counted so far by ViewOf are frozen into RestartCount, so a stopped crashing container
// keeps its count; crash images stop with exit code 1, others with 0.
void Stop(Container& c, int64_t now) {
  const RunView v = ViewOf(c, now);
  c.RestartCount = v.RestartCount;
  c.Running = false;
  c.FinishedNs = now;
  c.ExitCode = c.Crash ? 1 : 0;
}

// Timeout and signal flags are parsed so their values are not taken as names, then ignored;
// stopping a stopped container still echoes its name and succeeds.
int StopCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {"-t", "--time", "-s", "--signal"}, false);
  int code = 0;
  for (const auto& name : p.positional) {
    Container* c = FindContainer(e, name);
    if (c == nullptr) {
      *err += NoSuchContainer(name) + "\n";
      code = 1;
      continue;
    }
    if (c->Running) Stop(*c, NowNs());
    *out += name + "\n";
  }
  return code;
}

int StartCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {}, false);
  int code = 0;
  for (const auto& name : p.positional) {
    Container* c = FindContainer(e, name);
    if (c == nullptr) {
      *err += NoSuchContainer(name) + "\n";
      code = 1;
      continue;
    }
    // Running is taken from ViewOf, so a crashing container without a restart policy, which shows
    // as exited, is started again with a new start time.
    if (!ViewOf(*c, NowNs()).Running) Start(*c, NowNs());
    *out += name + "\n";
  }
  // Any missing name adds Docker's summary line after the per-name errors.
  if (code != 0) *err += "Error: failed to start containers: " + zel::base::Join(p.positional, ", ") + "\n";
  return code;
}

std::string Conflict(const std::string& name, const Container& holder) {
  return "Conflict. The container name \"/" + name + "\" is already in use by container \"" + holder.ID +
         "\". You have to remove (or rename) that container to be able to reuse that name.";
}

// The new name is checked against every container including the one renamed, so renaming to its
// current name is a conflict. Names are stored without "/".
int RenameCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  (void)out;
  if (args.size() != 2) {
    *err = "\"docker rename\" requires exactly 2 arguments.\n";
    return 1;
  }
  Container* c = FindContainer(e, args[0]);
  if (c == nullptr) {
    *err = NoSuchContainer(args[0]) + "\nError: failed to rename container named " + args[0] + "\n";
    return 1;
  }
  for (const auto& other : e.Containers) {
    if (other.Name == args[1]) {
      *err = "Error response from daemon: Error when allocating new name: " + Conflict(args[1], other) + "\n";
      return 1;
    }
  }
  c->Name = args[1];
  return 0;
}

// A crashing container without a restart policy counts as stopped here, so plain rm removes it.
// With -f a missing name is still reported but the exit code stays 0.
int RmCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {}, false);
  const bool force = p.Has("-f") || p.Has("--force");
  int code = 0;
  for (const auto& name : p.positional) {
    Container* c = FindContainer(e, name);
    if (c == nullptr) {
      // A forced removal of what is not there says so and still succeeds.
      *err += NoSuchContainer(name) + "\n";
      if (!force) code = 1;
      continue;
    }
    // Only a container running at this instant blocks removal without -f.
    if (ViewOf(*c, NowNs()).Running && !force) {
      *err += "Error response from daemon: cannot remove container \"/" + c->Name +
              "\": container is running: stop the container before removing or force remove\n";
      code = 1;
      continue;
    }
    const std::string id = c->ID;
    e.Containers.erase(
        std::remove_if(e.Containers.begin(), e.Containers.end(), [&id](const Container& k) { return k.ID == id; }),
        e.Containers.end());
    *out += name + "\n";
  }
  return code;
}

// Parsing stops at the image reference, so words after it are positional and ignored. Failures
// exit 125 like docker run's daemon errors. The container starts from the image's environment and
// labels, then applies flags in the order given, so later -e and --label values override earlier
// ones and the image's.
int RunCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  // Flags that take a value; any other flag is taken as a switch, so new
  // flags the agent passes as --flag=value are tolerated too.
  static const std::vector<std::string> kValued = {"--name",
                                                   "--restart",
                                                   "--network",
                                                   "--net",
                                                   "-v",
                                                   "--volume",
                                                   "-e",
                                                   "--env",
                                                   "--env-file",
                                                   "--label",
                                                   "-l",
                                                   "--cap-add",
                                                   "--cap-drop",
                                                   "--device",
                                                   "-p",
                                                   "--publish",
                                                   "--hostname",
                                                   "-h",
                                                   "--user",
                                                   "-u",
                                                   "--workdir",
                                                   "-w",
                                                   "--log-driver",
                                                   "--log-opt",
                                                   "--memory",
                                                   "-m",
                                                   "--cpus",
                                                   "--entrypoint",
                                                   "--mount",
                                                   "--pull",
                                                   "--add-host",
                                                   "--dns",
                                                   "--stop-timeout",
                                                   "--health-cmd",
                                                   "--health-interval",
                                                   "--ulimit",
                                                   "--tmpfs",
                                                   "--security-opt",
                                                   "--label-file",
                                                   "--platform",
                                                   "--stop-signal",
                                                   "--pid",
                                                   "--ipc",
                                                   "--cgroupns",
                                                   "--shm-size"};
  Parsed p = Parse(args, kValued, true);
  if (p.positional.empty()) {
    *err = "docker: 'docker run' requires at least 1 argument.\n";
    return 125;
  }
  const std::string imageRef = p.positional[0];
  Image* img = FindImage(e, imageRef);
  if (img == nullptr) {
    std::string repo = imageRef.substr(0, imageRef.find(':'));
    *err = "Unable to find image '" + imageRef + (imageRef.find(':') == std::string::npos ? ":latest" : "") +
           "' locally\ndocker: Error response from daemon: pull access denied for " + repo +
           ", repository does not exist or may require 'docker login': denied: requested access to the resource is "
           "denied.\n";
    return 125;
  }
  Container c;
  c.ID = RandomHex(32);
  c.Name = p.Get("--name");
  // Without --name the container is called "fleet_" plus the first 8 hex digits of its id.
  if (c.Name.empty()) c.Name = "fleet_" + c.ID.substr(0, 8);
  for (const auto& other : e.Containers) {
    if (other.Name == c.Name) {
      *err = "docker: Error response from daemon: " + Conflict(c.Name, other) + "\n";
      return 125;
    }
  }
  c.Image = imageRef;
  c.ImageID = img->ID;
  c.Created = FormatNs(NowNs());
  c.Env = img->Env;
  c.Labels = img->Labels;
  c.Crash = img->Crash;
  // Network is "bridge" unless --network or --net names another.
  c.Network = "bridge";
  for (const auto& [k, v] : p.flags) {
    if (k == "-e" || k == "--env") {
      // A bare "-e KEY" is stored as "KEY=".
      SetEnv(&c.Env, v.find('=') == std::string::npos ? v + "=" : v);
    } else if (k == "--env-file") {
      auto data = zel::base::ReadFileLimited(v, kMaxArchiveBytes);
      if (!data.ok()) {
        *err = "docker: open " + v + ": no such file or directory.\n";
        return 125;
      }
      // Blank lines and lines starting with '#' after trimming are skipped; other lines go in
      // untrimmed, and a line without '=' is used whole.
      for (const std::string& line : SplitLines(*data)) {
        if (TrimSpace(line).empty() || TrimSpace(line)[0] == '#') continue;
        SetEnv(&c.Env, line);
      }
    } else if (k == "--label" || k == "-l") {
      // A label without '=' gets an empty value.
      SetLabel(&c.Labels, v.substr(0, v.find('=')), v.find('=') == std::string::npos ? "" : v.substr(v.find('=') + 1));
    } else if (k == "--restart") {
      c.RestartPolicy = v;
    } else if (k == "--network" || k == "--net") {
      c.Network = v;
    } else if (k == "-v" || k == "--volume") {
      // "/a:/b:ro" mounts /a at /b with the mode dropped; a single path is a destination with an
      // empty source.
      const size_t colon = v.find(':');
      if (colon == std::string::npos) {
        c.Mounts.push_back({"", v});
      } else {
        std::string dst = v.substr(colon + 1);
        dst = dst.substr(0, dst.find(':'));
        c.Mounts.push_back({v.substr(0, colon), dst});
      }
    } else if (k == "--privileged") {
      c.Privileged = true;
    } else if (k == "--cap-add") {
      c.CapAdd.push_back(v);
    } else if (k == "--device") {
      c.Devices.push_back(v);
    }
  }
  // The container is running as soon as it is created and only its id is printed.
  Start(c, NowNs());
  *out = c.ID + "\n";
  e.Containers.push_back(std::move(c));
  return 0;
}

// Lists only running containers unless -a. Each name=REGEX filter is searched in "/" + name and a
// container passes when any filter matches, e.g. name=^/agent$. -q prints 12-character ids, and
// without a format a table with three-space columns is printed.
int PsCmd(Engine& e, const std::vector<std::string>& args, std::string* out, std::string* err) {
  Parsed p = Parse(args, {"--format", "-f", "--filter"}, false);
  const bool all = p.Has("-a") || p.Has("--all");
  const bool quiet = p.Has("-q") || p.Has("--quiet");
  std::vector<std::regex> names;
  for (const auto& [k, v] : p.flags) {
    if ((k == "-f" || k == "--filter") && v.rfind("name=", 0) == 0) {
      try {
        // An invalid regular expression is reported as an invalid filter with exit 1.
        names.emplace_back(v.substr(5));
      } catch (const std::regex_error&) {
        *err = "Error response from daemon: invalid filter 'name=" + v.substr(5) + "'\n";
        return 1;
      }
    }
  }
  // "-f" is --filter for ps; only --format formats.
  const std::string format = Unescape(p.Get("--format"));
  const int64_t now = NowNs();
  // The header belongs to the table only; quiet and formatted output have none.
  if (format.empty() && !quiet) *out = "CONTAINER ID   IMAGE   STATUS   NAMES\n";
  for (const auto& c : e.Containers) {
    if (!all && !ViewOf(c, now).Running) continue;
    bool match = names.empty();
    for (const auto& re : names) match = match || std::regex_search("/" + c.Name, re);
    if (!match) continue;
    if (quiet) {
      *out += c.ID.substr(0, 12) + "\n";
    } else if (format.empty()) {
      Value v = PsJSON(c, now);
      *out += StringAt(v, "ID") + "   " + c.Image + "   " + StringAt(v, "Status") + "   " + c.Name + "\n";
    } else {
      std::string line;
      if (auto f = Execute(format, PsJSON(c, now), &line)) {
        *err = f->message + "\n";
        return 1;
      }
      *out += line + "\n";
    }
  }
  return 0;
}

// LockEngine serialises the commands on one engine, as the daemon does.
int LockEngine(const std::string& dir) {
  // flock on ".lock" in the engine directory; the descriptor is never closed, so the lock is held
  // until the process exits. Loading, changing and saving all happen under it, so concurrent
  // commands on one engine never overwrite each other's changes.
  const std::string path = zel::base::JoinPath(dir, ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// FAKE_DOCKER_DIR is required even for version, while version and the bare usage text never touch
// the engine. The directory is created, locked and loaded before dispatch. Reading commands and
// unknown ones skip the save; changing ones save even when they fail, keeping partial work such as
// removals done before an error.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string dir = EngineDir();
  if (dir.empty()) {
    std::fputs(
        "Cannot connect to the Docker daemon: FAKE_DOCKER_DIR names no engine directory. Is the docker daemon "
        "running?\n",
        stderr);
    return 1;
  }
  if (args.empty()) {
    std::fputs("Usage:  docker [OPTIONS] COMMAND\n", stderr);
    return 0;
  }
  const std::string cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "version") {
    std::printf("Client: zel-fake-docker\nServer: zel-fake-docker engine at %s\n", dir.c_str());
    return 0;
  }
  if (auto err = zel::base::MkdirAll(dir, 0755)) {
    std::fprintf(stderr, "Cannot connect to the Docker daemon: %s\n", err.message().c_str());
    return 1;
  }
  const int lock = LockEngine(dir);
  if (lock < 0) {
    std::fputs("Cannot connect to the Docker daemon: cannot lock the engine\n", stderr);
    return 1;
  }
  const std::string enginePath = zel::base::JoinPath(dir, "engine.json");
  Engine engine;
  if (auto f = LoadEngine(enginePath, &engine)) {
    std::fprintf(stderr, "%s\n", f->message.c_str());
    return 1;
  }
  std::string out, err;
  int code = 0;
  bool changes = true;
  if (cmd == "inspect") {
    code = Inspect(engine, rest, &out, &err);
    changes = false;
  } else if (cmd == "image") {
    code = ImageCmd(engine, rest, &out, &err);
    changes = false;
  } else if (cmd == "ps") {
    code = PsCmd(engine, rest, &out, &err);
    changes = false;
  } else if (cmd == "load") {
    code = Load(engine, rest, &out, &err);
  } else if (cmd == "run") {
    code = RunCmd(engine, rest, &out, &err);
  } else if (cmd == "stop") {
    code = StopCmd(engine, rest, &out, &err);
  } else if (cmd == "start") {
    code = StartCmd(engine, rest, &out, &err);
  } else if (cmd == "rename") {
    code = RenameCmd(engine, rest, &out, &err);
  } else if (cmd == "rm") {
    code = RmCmd(engine, rest, &out, &err);
  } else {
    err = "docker: unknown command: docker " + cmd + "\n\nRun 'docker --help' for more information\n";
    code = 1;
    changes = false;
  }
  // A save failure prints only the daemon error and exit 1, discarding the command's own output.
  if (changes) {
    if (auto f = SaveEngine(enginePath, engine)) {
      std::fprintf(stderr, "%s\n", f->message.c_str());
      return 1;
    }
  }
  // Output goes out only after the engine is saved, standard output first, then standard error.
  std::fputs(out.c_str(), stdout);
  std::fputs(err.c_str(), stderr);
  return code;
}
