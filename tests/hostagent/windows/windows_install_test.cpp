// Windows placement (directories, task names, startup modes and the
// per-user bases), the profile mapping, and the batch texts: what cmd.exe
// hands over must be exactly the value, and what no batch line can carry is
// refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hostagent/windows/internal.h"
#include "hostagent/windows/windows.h"

namespace zel::hostagent {
namespace {

// The host's separator: Windows paths are joined with it.
const std::string S = isWindowsHost() ? "\\" : "/";

// ScopedEnv sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  // Reads the previous value before changing anything, so the destructor can put it back. A
  // nullopt value unsets the variable rather than setting it to an empty string. Only the pointer
  // to name is kept, so the name must outlive the object; every caller here passes a string
  // literal.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the variable to how the constructor found it: the old text, or absent if it was
  // unset. Each loop iteration therefore starts from the real environment. Nested objects unwind
  // in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable did not exist at construction, which tells the destructor to unset it
  // rather than set it.
  std::optional<std::string> old_;
};

// Fills every setting that Install requires, so each test can change only the field it is about.
// The join token contains "jt-secret"; later checks search error messages and scripts for that
// text to show the token never appears in them.
WindowsInstallConfig BaseConfig(const std::string& nodeName) {
  WindowsInstallConfig cfg;
  cfg.RuntimeConfig.NodeName = nodeName;
  cfg.RuntimeConfig.ClusterID = "cluster-1";
  cfg.RuntimeConfig.FabricRegistryRecordsJSON = R"([{"record":"r1"}])";
  cfg.RuntimeConfig.JoinToken = "jt-secret-0123456789";
  cfg.Replace = true;
  cfg.AutoUpdateEnabled = true;
  return cfg;
}

// Each case sets the startup mode, the explicit directories and the two per-user environment
// variables, then compares the dry-run plan. The expected values show that the node name "Edge 1"
// becomes "edge-1" in paths and task names, that mode text is trimmed and lower-cased, and that
// blank-only variables count as unset.
TEST(WindowsPlacementTest, Table) {
  struct Case {
    const char* name;
    std::string nodeName = "Edge 1";
    std::string mode{};
    std::string installDir{};
    std::string stateDir{};
    std::optional<std::string> localAppData{};
    std::optional<std::string> userProfile{};
    std::string wantInstallDir;
    std::string wantStateDir;
    std::string wantMode;
  };
  // The machine-wide bases are Windows literals, but the node directory is joined with the host
  // separator S. On a non-Windows host the expected path therefore mixes "\\" and "/".
  const std::string machineInstall = "C:\\Program Files\\ZEL" + S + "edge-1";
  const std::string machineState = "C:\\ProgramData\\ZEL\\nodes" + S + "edge-1";
  const std::vector<Case> cases = {
      {.name = "auto: machine-wide",
       .mode = "",
       .wantInstallDir = machineInstall,
       .wantStateDir = machineState,
       .wantMode = "auto"},
      {.name = "auto ignores LOCALAPPDATA",
       .mode = "auto",
       .localAppData = "/home/u/AppData/Local",
       .wantInstallDir = machineInstall,
       .wantStateDir = machineState,
       .wantMode = "auto"},
      {.name = "system-task ignores LOCALAPPDATA",
       .mode = "system-task",
       .localAppData = "/home/u/AppData/Local",
       .wantInstallDir = machineInstall,
       .wantStateDir = machineState,
       .wantMode = "system-task"},
      {.name = "USER-TASK with LOCALAPPDATA moves the install and the default state directory",
       .mode = "USER-TASK",
       .localAppData = " /home/u/AppData/Local ",
       .wantInstallDir = "/home/u/AppData/Local" + S + "ZEL" + S + "edge-1",
       .wantStateDir = "/home/u/AppData/Local" + S + "ZEL" + S + "nodes" + S + "edge-1",
       .wantMode = "user-task"},
      {.name = "user-task: a default state directory in other letter case moves too",
       .mode = "user-task",
       .stateDir = "c:\\programdata\\zel\\NODES\\other",
       .localAppData = "/l",
       .wantInstallDir = "/l" + S + "ZEL" + S + "edge-1",
       .wantStateDir = "/l" + S + "ZEL" + S + "nodes" + S + "edge-1",
       .wantMode = "user-task"},
      {.name = "user-task: a state directory elsewhere stays",
       .mode = "user-task",
       .stateDir = "D:\\zel\\state",
       .localAppData = "/l",
       .wantInstallDir = "/l" + S + "ZEL" + S + "edge-1",
       .wantStateDir = "D:\\zel\\state",
       .wantMode = "user-task"},
      {.name = "user-task without LOCALAPPDATA uses USERPROFILE",
       .mode = "user-task",
       .localAppData = "  ",
       .userProfile = "/home/u",
       .wantInstallDir = "/home/u" + S + "AppData" + S + "Local" + S + "ZEL" + S + "edge-1",
       .wantStateDir = "/home/u" + S + "AppData" + S + "Local" + S + "ZEL" + S + "nodes" + S + "edge-1",
       .wantMode = "user-task"},
      {.name = "user-task with neither variable falls back to machine-wide",
       .mode = "user-task",
       .localAppData = " ",
       .userProfile = "",
       .wantInstallDir = machineInstall,
       .wantStateDir = machineState,
       .wantMode = "user-task"},
      {.name = "given install directory is kept",
       .mode = "user-task",
       .installDir = " E:\\apps\\zel ",
       .localAppData = "/l",
       .wantInstallDir = "E:\\apps\\zel",
       .wantStateDir = "/l" + S + "ZEL" + S + "nodes" + S + "edge-1",
       .wantMode = "user-task"},
  };
  // Designated initializers in the cases must follow the field order of Case; any field left out
  // takes its default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with no localAppData unsets the variable rather than inheriting the one from the test
    // host.
    ScopedEnv local("LOCALAPPDATA", c.localAppData);
    ScopedEnv profile("USERPROFILE", c.userProfile);
    WindowsInstallConfig cfg = BaseConfig(c.nodeName);
    cfg.StartupMode = c.mode;
    cfg.InstallDir = c.installDir;
    cfg.RuntimeConfig.StateDir = c.stateDir;
    // A dry run only plans the placement, which lets these path checks run on any host.
    cfg.DryRun = true;

    WindowsManager manager;
    WindowsInstallResult planned;
    // Install returns an error that tests false on success, so the assertion requires the plan to
    // succeed.
    ASSERT_FALSE(manager.Install(base::Context::Background(), cfg, planned));
    EXPECT_EQ(planned.NodeName, "Edge 1");
    // Only NodeName keeps the given spelling; TaskName and the paths use the normalized "edge-1".
    EXPECT_EQ(planned.TaskName, "ZEL Node Agent edge-1");
    EXPECT_EQ(planned.InstallDir, c.wantInstallDir);
    EXPECT_EQ(planned.NodeAgentPath, c.wantInstallDir + S + "zel-node-agent.exe");
    EXPECT_EQ(planned.WrapperPath, c.wantInstallDir + S + "zel-node-agent-run.cmd");
    EXPECT_EQ(planned.StateDir, c.wantStateDir);
    EXPECT_EQ(planned.StartupMode, c.wantMode);

    // A real run on this host plans the same and then refuses.
    cfg.DryRun = false;
    WindowsInstallResult real;
    base::Error err = manager.Install(base::Context::Background(), cfg, real);
    // Only on a non-Windows host is the refusal message known. On Windows the error is not
    // checked, but the result comparisons below still apply.
    if (!isWindowsHost()) {
      EXPECT_EQ(err.message(), "windows install is only supported on windows hosts");
    }
    // Even a refused real run fills in the same placement. This contrasts with invalid settings,
    // where the result stays empty.
    EXPECT_EQ(real.InstallDir, planned.InstallDir);
    EXPECT_EQ(real.StateDir, planned.StateDir);
    EXPECT_EQ(real.TaskName, planned.TaskName);
  }
}

// Calls the directory helpers without Install. With neither variable set, a true flag still yields
// the machine-wide directory. Once LOCALAPPDATA is "/l", a true flag moves the state directory
// under it, while a false flag keeps the install directory machine-wide.
TEST(WindowsPlacementTest, DefaultDirectoriesOutsideInstall) {
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(defaultWindowsInstallDir("Edge 1", true), "C:\\Program Files\\ZEL" + S + "edge-1");
  EXPECT_EQ(defaultWindowsStateDir("Edge 1", false), "C:\\ProgramData\\ZEL\\nodes" + S + "edge-1");
  // This second object for the same variable is destroyed first, so the variable goes back to the
  // unset state that local established.
  ScopedEnv local2("LOCALAPPDATA", "/l");
  EXPECT_EQ(defaultWindowsInstallDir("Edge 1", false), "C:\\Program Files\\ZEL" + S + "edge-1");
  EXPECT_EQ(defaultWindowsStateDir("Edge 1", true), "/l" + S + "ZEL" + S + "nodes" + S + "edge-1");
}

// Each case breaks one setting. Both a dry run and a real run must fail before writing anything to
// the result.
TEST(WindowsPlacementTest, InvalidConfigOrUnwritablePathLeavesTheResultEmpty) {
  struct Case {
    const char* name;
    // Each case's edit is a capture-less lambda, which converts to this plain function pointer.
    void (*edit)(WindowsInstallConfig&);
    std::string wantPrefix;
  };
  // The expected prefixes show the refused path quoted with C-style escapes. A CR LF therefore
  // reads as backslash-r backslash-n, and a quote appears as backslash-quote.
  const std::vector<Case> cases = {
      {"missing cluster", [](WindowsInstallConfig& c) { c.RuntimeConfig.ClusterID = ""; },
       "missing required install settings: cluster-id"},
      {"install directory with a line break",
       [](WindowsInstallConfig& c) { c.InstallDir = "C:\\zel\r\nstart calc.exe"; }, "path \"C:\\\\zel\\r\\nstart"},
      {"install directory with a double quote", [](WindowsInstallConfig& c) { c.InstallDir = "C:\\a\" & calc & \""; },
       "path \"C:\\\\a\\\" & calc"},
      {"state directory with a line break",
       [](WindowsInstallConfig& c) { c.RuntimeConfig.StateDir = "C:\\state\nset X=1"; },
       "environment variable ZEL_NODE_STATE_DIR cannot be written into a batch script"},
      {"join token with a line break is refused without showing it",
       [](WindowsInstallConfig& c) { c.RuntimeConfig.JoinToken = "jt-secret\nset ZEL_X=1"; },
       "join token must not contain a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsInstallConfig cfg = BaseConfig("edge-1");
    c.edit(cfg);
    for (bool dryRun : {true, false}) {
      cfg.DryRun = dryRun;
      WindowsInstallResult result;
      // This pre-filled value proves that a refusal clears the result rather than leaving earlier
      // content in it.
      result.TaskName = "stale";
      base::Error err = WindowsManager().Install(base::Context::Background(), cfg, result);
      ASSERT_TRUE(err);
      // rfind with position 0 can only match at the start, so this is a starts-with test.
      EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
      // The join-token case embeds "jt-secret" in the bad value. The message must still not echo
      // it.
      EXPECT_EQ(err.message().find("jt-secret"), std::string::npos);
      EXPECT_EQ(result.TaskName, "");
      EXPECT_EQ(result.InstallDir, "");
    }
  }
}

// The profile's text fields are trimmed on the way into the config. An empty endpoint is dropped.
// Each remaining endpoint is joined with the artifact file name without doubling the slash: "
// /mnt/artifacts/ " and " /zel-node-agent.exe" give "/mnt/artifacts/zel-node-agent.exe".
TEST(WindowsProfileTest, MappingAndArtifactLocations) {
  WindowsInstallProfile p;
  p.ClusterID = "cluster-1";
  p.NodeName = "Edge 1";
  p.ClusterAuthorityPublicKey = " key ";
  p.FabricRegistryRecords = " [] ";
  p.MeshSiteID = "site-a";
  p.ArtifactEndpoints = {" /mnt/artifacts/ ", "", "/srv/a"};
  p.NodeAgentArtifact = DockerArtifact{.FileName = " /zel-node-agent.exe", .SHA256 = " ABC ", .SizeBytes = 42};

  WindowsInstallConfig cfg = WindowsInstallConfigFromProfile(p);
  EXPECT_EQ(cfg.RuntimeConfig.StateDir, "C:\\ProgramData\\ZEL\\nodes" + S + "edge-1");
  EXPECT_EQ(cfg.RuntimeConfig.ClusterAuthorityPublicKey, "key");
  EXPECT_EQ(cfg.RuntimeConfig.FabricRegistryRecordsJSON, "[]");
  EXPECT_EQ(cfg.RuntimeConfig.MeshLocalityGroupID, "site-a");
  EXPECT_EQ(cfg.InstallDir, "C:\\Program Files\\ZEL" + S + "edge-1");
  EXPECT_EQ(cfg.StartupMode, "auto");
  EXPECT_EQ(cfg.ArtifactURLs,
            (std::vector<std::string>{"/mnt/artifacts/zel-node-agent.exe", "/srv/a/zel-node-agent.exe"}));
  EXPECT_EQ(cfg.ArtifactSHA256, "ABC");
  EXPECT_EQ(cfg.ArtifactSizeBytes, 42);
  EXPECT_TRUE(cfg.Replace);
  EXPECT_TRUE(cfg.AutoUpdateEnabled);
  EXPECT_FALSE(cfg.DryRun);

  // Explicit profile directories and mode override the defaults.
  p.StateDir = "D:\\state";
  p.InstallDir = "D:\\zel";
  p.StartupMode = "user-task";
  // Once the artifact carries its own URLs, they replace the list built from the endpoints, as
  // binaryArtifactURLs shows.
  p.NodeAgentArtifact->URLs = {"/own/zel-node-agent.exe"};
  cfg = WindowsInstallConfigFromProfile(p);
  EXPECT_EQ(cfg.RuntimeConfig.StateDir, "D:\\state");
  EXPECT_EQ(cfg.InstallDir, "D:\\zel");
  EXPECT_EQ(cfg.StartupMode, "user-task");
  EXPECT_EQ(binaryArtifactURLs(p), (std::vector<std::string>{"/own/zel-node-agent.exe"}));
}

// ---------------------------------------------------------------------------
// A model of how cmd.exe and the program read a batch line, written from
// their documented rules, so the encoders are checked by reading back rather
// than by restating them.

// cmdRead applies cmd's two passes to one line: "%%" becomes "%" (no
// variable may be referenced), then outside double quotes "^" takes the next
// character literally and & | < > end the command (returned as an error).
std::optional<std::string> cmdRead(const std::string& line) {
  // First pass: a doubled percent collapses to one. Any other percent ends the read, so an encoder
  // must double every percent, even inside quotes.
  std::string expanded;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      expanded += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '%') {
      expanded += '%';
      ++i;
      continue;
    }
    return std::nullopt;  // a lone % would start a variable reference
  }
  std::string out;
  bool quoted = false;
  // Second pass, over the text after percent handling, tracking whether the reader is inside
  // double quotes.
  for (size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    // The quote toggles state before the checks below and is kept in the output. Inside quotes, a
    // caret and & | < > pass through literally.
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '^') {
      // A caret escapes the next character; a caret at the very end is dropped. For example,
      // "a^&b" reads as "a&b", while "a&b" with no caret fails.
      if (++i < expanded.size()) out += expanded[i];
      continue;
    }
    if (!quoted && (c == '&' || c == '|' || c == '<' || c == '>')) return std::nullopt;
    out += c;
  }
  return out;
}

// argvRead reads one double-quoted argument at the start of text by the
// program's parsing rules: 2n backslashes before a quote give n and end or
// start quoting; 2n+1 give n and a literal quote.
std::string argvRead(const std::string& text) {
  // The text is expected to begin with the opening quote. The first even-backslash quote starts
  // quoting and the next one ends the argument, so anything after it, such as " --y 1", is
  // ignored.
  std::string out;
  bool quoted = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t backslashes = 0;
    while (i < text.size() && text[i] == '\\') ++backslashes, ++i;
    if (i < text.size() && text[i] == '"') {
      out.append(backslashes / 2, '\\');
      // An odd count, for example three backslashes and a quote, gives one backslash and a literal
      // quote. Quoting continues.
      if (backslashes % 2 == 1) {
        out += '"';
      } else {
        quoted = !quoted;
        if (!quoted) return out;
      }
      ++i;
      continue;
    }
    // Backslashes not followed by a quote are kept as they are. For "C:\\dir\\" this keeps the
    // inner backslashes literal.
    out.append(backslashes, '\\');
    if (i < text.size()) out += text[i++];
  }
  // Reached only when no closing quote is found; the whole text read so far is returned.
  return out;
}

// Each value hits one rule of the two readers. A lone or paired percent, the & | < > characters, a
// trailing caret and an odd number of quotes all leave cmd in a state the encoder must undo. The
// backslash runs show whether a quote that follows them counts as literal.
const std::vector<std::pair<const char*, std::string>> kNastyValues = {
    {"plain", "abc"},
    {"percent", "50%off %PATH% %%"},
    {"ampersand and pipes", "a&b|c<d>e"},
    {"caret", "x^y^"},
    {"quotes around specials", "say \"a&b\" then & \"%x%\""},
    {"odd quote", "it\"s & more"},
    {"registry records", R"([{"endpoint":"quic://10.0.0.1:443","sig":"a+b/c=="}])"},
    {"backslashes before quotes", "C:\\dir\\\" \\\\\"x\\"},
    {"trailing backslash", "C:\\dir\\"},
};

// Encodes each value, prefixes "set K=", and reads the line back through cmdRead, which must give
// exactly "set K=" plus the value.
TEST(BatchTextTest, SetValueReadsBackExactly) {
  for (const auto& [name, value] : kNastyValues) {
    SCOPED_TRACE(name);
    auto encoded = batchSetValue(value);
    ASSERT_TRUE(encoded.ok()) << encoded.error().message();
    auto read = cmdRead("set K=" + *encoded);
    ASSERT_TRUE(read.has_value()) << *encoded;
    EXPECT_EQ(*read, "set K=" + value);
  }
  // Texts without anything special are written as they are.
  EXPECT_EQ(*batchSetValue(R"([{"a":"b&c"}])"), R"([{"a":"b&c"}])");
  // A percent is doubled even when nothing else in the text is special.
  EXPECT_EQ(*batchSetValue("50%"), "50%%");
  // Outside quotes, & needs a caret. In the JSON just above it is left alone because cmd sees it
  // between double quotes.
  EXPECT_EQ(*batchSetValue("a&b"), "a^&b");
}

// The argument must survive both readers in turn. The trailing " --y 1" checks that the quoted
// argument ends exactly where it should.
TEST(BatchTextTest, QuotedArgumentReadsBackExactly) {
  for (const auto& [name, value] : kNastyValues) {
    SCOPED_TRACE(name);
    auto encoded = batchQuotedArgument(value);
    ASSERT_TRUE(encoded.ok()) << encoded.error().message();
    auto line = cmdRead("prog.exe --x " + *encoded + " --y 1");
    ASSERT_TRUE(line.has_value()) << *encoded;
    const std::string prefix = "prog.exe --x ";
    ASSERT_EQ(line->rfind(prefix, 0), 0u);
    EXPECT_EQ(argvRead(line->substr(prefix.size())), value);
  }
}

TEST(BatchTextTest, LineBreaksAndBadPathsAreRefused) {
  // JSON over several lines goes on one line, its tokens unchanged.
  EXPECT_EQ(*batchSetValue("[\n  {\"a b\": \"c\\nd\"},\r\n  1\n]"), "[{\"a b\":\"c\\nd\"},1]");
  // Line breaks between JSON tokens are folded away, so the argument reads back as the compact
  // "[1,2]".
  EXPECT_EQ(argvRead(*batchQuotedArgument("[\n 1,\n 2\n]")), "[1,2]");
  for (const std::string& v :
       {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3), std::string("[\"a\",\n\"b\0\"]", 10)}) {
    // CR, LF and NUL values are refused by all three encoders. The explicit lengths keep the NUL
    // bytes inside the strings. The last, JSON-like text also holds a NUL, and that is refused
    // too.
    EXPECT_FALSE(batchSetValue(v).ok());
    EXPECT_FALSE(batchQuotedArgument(v).ok());
    EXPECT_FALSE(batchQuotedPath(v).ok());
  }
  // A path must be a non-empty single token for a quoted path. A quote, a tab or a byte above
  // ASCII makes it unusable.
  EXPECT_FALSE(batchQuotedPath("C:\\a\"b").ok());
  EXPECT_FALSE(batchQuotedPath("C:\\a\tb").ok());
  EXPECT_FALSE(batchQuotedPath("C:\\\xff").ok());
  EXPECT_FALSE(batchQuotedPath("").ok());
  // & is harmless inside the quotes; % still expands there.
  EXPECT_EQ(*batchQuotedPath("C:\\R&D 100%\\zel.exe"), "\"C:\\R&D 100%%\\zel.exe\"");
}

// From the expected texts: a matching line is found case-insensitively, ignoring surrounding
// blanks. Only an exact name matches, not a longer one, and only the first match is replaced. A
// new line goes right after the first @echo off, or is appended when there is none. The script's
// CRLF or LF ending is reused.
TEST(UpsertWindowsEnvValueTest, Table) {
  const std::string K = "ZEL_FABRIC_REGISTRY_RECORDS_JSON";
  struct Case {
    const char* name;
    std::string script;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"inserted right after @echo off", "@echo off\nset A=1", "[r]", "@echo off\nset " + K + "=[r]\nset A=1"},
      {"upper-case SET line replaced", "@echo off\nSET " + K + "=old\nset A=1", "[new]",
       "@echo off\nset " + K + "=[new]\nset A=1"},
      {"lower-case name replaced", "@echo off\n  set zel_fabric_registry_records_json=old  \n", "[new]",
       "@echo off\nset " + K + "=[new]\n"},
      {"only the first matching line", "set " + K + "=1\nset " + K + "=2", "3", "set " + K + "=3\nset " + K + "=2"},
      {"a longer name is another variable", "@echo off\nset " + K + "_OLD=x", "[r]",
       "@echo off\nset " + K + "=[r]\nset " + K + "_OLD=x"},
      {"CRLF script keeps its line ends", "@echo off\r\nset " + K + "=old\r\nset A=1\r\n", "[new]",
       "@echo off\r\nset " + K + "=[new]\r\nset A=1\r\n"},
      {"CRLF @echo off with blanks", " @ECHO OFF \r\nset A=1\r\n", "[r]",
       " @ECHO OFF \r\nset " + K + "=[r]\r\nset A=1\r\n"},
      {"no @echo off: appended", "set A=1", "[r]", "set A=1\nset " + K + "=[r]"},
      {"empty value removes the line", "@echo off\nset " + K + "=old\nset A=1", "", "@echo off\nset A=1"},
      {"empty value without the line changes nothing", "@echo off\r\nset A=1\r\n", "", "@echo off\r\nset A=1\r\n"},
      {"percent and ampersand survive batch", "@echo off", "a%b&c", "@echo off\nset " + K + "=a%%b^&c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = upsertWindowsEnvValue(c.script, K, c.value);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A refused value leaves the script unchanged and the error names only the variable, not the
  // value.
  auto refused = upsertWindowsEnvValue("@echo off", K, "[r]\r\nstart calc.exe");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "set " + K +
                                           ": value cannot be written into a batch script: it holds a line break or "
                                           "NUL byte");
  // A name containing "=" would split the set line, so it is refused.
  EXPECT_FALSE(upsertWindowsEnvValue("@echo off", "A=B", "1").ok());
}

TEST(WindowsScriptsTest, EnvWrapperAndUpdateScripts) {
  // With LOCALAPPDATA unset, r.StateDir below comes out machine-wide.
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  WindowsInstallConfig cfg = BaseConfig("edge-1");
  // The region and the install directory both contain & and %, so the env, wrapper and update
  // scripts each show their own escaping.
  cfg.RuntimeConfig.MeshRegion = "eu&west 100%";
  cfg.InstallDir = "C:\\R&D\\zel";
  cfg.DryRun = true;
  WindowsInstallResult r;
  // A dry run supplies the planned paths that the script builders below read.
  ASSERT_FALSE(WindowsManager().Install(base::Context::Background(), cfg, r));

  auto env = windowsEnvScript(cfg, r.StateDir);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->rfind("@echo off\nset ZEL_", 0), 0u) << *env;
  // In a set value, & gets a caret and % is doubled.
  EXPECT_NE(env->find("\nset ZEL_MESH_REGION=eu^&west 100%%\n"), std::string::npos) << *env;
  EXPECT_NE(env->find("\nset ZEL_FABRIC_REGISTRY_RECORDS_JSON=[{\"record\":\"r1\"}]\n"), std::string::npos) << *env;

  auto wrapper = windowsRunWrapperScript(r);
  ASSERT_TRUE(wrapper.ok());
  // The wrapper calls the env script and then starts the agent, both by quoted paths. Inside
  // quotes the & in "R&D" needs no caret.
  EXPECT_EQ(*wrapper, "@echo off\ncall \"C:\\R&D\\zel" + S + "zel-node-agent.env.cmd\"\n\"C:\\R&D\\zel" + S +
                          "zel-node-agent.exe\"\n");

  auto update = windowsHostAgentUpdateScript(r, cfg);
  ASSERT_TRUE(update.ok());
  // The records option follows update-loop, its value quoted; read back by
  // the batch and argument rules it is the records.
  const std::string flag = " update-loop --fabric-registry-records-json ";
  const size_t at = update->find(flag);
  ASSERT_NE(at, std::string::npos) << *update;
  // Takes the remainder of the update line after the flag, up to its newline, and reads it as cmd
  // would and then as the program's argument would.
  auto line = cmdRead(update->substr(at + flag.size(), update->find('\n', at) - at - flag.size()));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(argvRead(*line), R"([{"record":"r1"}])");
  // The update script passes the records but never the join token.
  EXPECT_EQ(update->find("jt-secret"), std::string::npos);
}

}  // namespace
}  // namespace zel::hostagent
