// The texts systemd reads on a Linux host: environment files, unit lines and
// their edits. Each quoting is also proven against a real systemd in
// tests/e2e/install_linux_systemd_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "hostagent/config/internal.h"
#include "hostagent/linux/internal.h"
#include "hostagent/linux/linux.h"

namespace zel::hostagent {
namespace {

using Strings = std::vector<std::string>;

// BaseConfig is a valid node whose records and join token hold characters
// that every quoting must carry.
LinuxInstallConfig BaseConfig() {
  LinuxInstallConfig cfg;
  RuntimeConfig& rc = cfg.RuntimeConfig;
  rc.ClusterID = "c1";
  rc.ClusterAuthorityPublicKey = "KEY=";
  // The records mix a percent sign, a dollar, escaped double quotes, a backslash and a comment
  // sign, and the join token a dollar and a percent, so any quoting below that drops, doubles or
  // misses one of them changes an expected text.
  rc.FabricRegistryRecordsJSON = R"([{"note":"50% $HOME \"q\" back\\slash # x"}])";
  rc.JoinToken = "jt-$ecret%";
  rc.NodeName = "Edge-1";
  return cfg;
}

// ---------------------------------------------------------------------------
// Environment files

TEST(LinuxEnvFileTest, QuotingReadsBackExactly) {
  // Only what systemd's environment-file reader unescapes inside double
  // quotes is escaped; "%" and "$" are not doubled, since that reader expands
  // neither.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each want is the whole value as written after the equals sign, quotes included: an empty input
  // still gives two double quotes, backslash, double quote, dollar and backquote gain a backslash,
  // and tab, newline and carriage return stay raw between the quotes.
  const std::vector<Case> cases = {
      {.name = "empty", .in = "", .want = R"("")"},
      {.name = "plain", .in = "abc", .want = R"("abc")"},
      {.name = "json", .in = R"([{"k":"v w"}])", .want = R"("[{\"k\":\"v w\"}]")"},
      {.name = "backslash", .in = R"(C:\dir)", .want = R"("C:\\dir")"},
      {.name = "dollar and backquote", .in = "$HOME `id`", .want = R"("\$HOME \`id\`")"},
      {.name = "percent untouched", .in = "100% %n %%", .want = R"("100% %n %%")"},
      {.name = "comment sign and single quote", .in = "a # it's", .want = R"("a # it's")"},
      {.name = "white space kept", .in = "  x\t", .want = "\"  x\t\""},
      {.name = "line break kept raw", .in = "a\nb\r", .want = "\"a\nb\r\""},
      {.name = "utf-8", .in = "caf\u00e9", .want = "\"caf\u00e9\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = envFileQuote(tc.in);
    // ASSERT ends this case before the dereference below can touch a failed result, and the
    // streamed message says why quoting refused.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(LinuxEnvFileTest, RefusesWhatSystemdCannotCarryWithoutNamingTheValue) {
  struct Case {
    const char* name;
    std::string key, value, wantError;
  };
  // The first two values contain the word secret so the last check of the loop proves the message
  // names the key but never the value; a bad key is shown quoted with its line break written as
  // \n, and empty, digit-led and line-breaking keys are all refused.
  const std::vector<Case> cases = {
      {.name = "nul",
       .key = "ZEL_JOIN_TOKEN",
       .value = std::string("sec\0ret", 7),
       .wantError = "environment variable ZEL_JOIN_TOKEN: environment value cannot hold a NUL byte"},
      {.name = "invalid utf-8",
       .key = "ZEL_JOIN_TOKEN",
       .value = "secret\xff",
       .wantError = "environment variable ZEL_JOIN_TOKEN: environment value must be valid UTF-8"},
      {.name = "overlong utf-8", .key = "K", .value = "\xc0\xaf", .wantError = "must be valid UTF-8"},
      {.name = "key with a line break",
       .key = "A\nB",
       .value = "v",
       .wantError = "environment variable name \"A\\nB\" is not valid"},
      {.name = "key starting with a digit", .key = "1K", .value = "v", .wantError = "is not valid"},
      {.name = "empty key", .key = "", .value = "v", .wantError = "is not valid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = envFileLine(tc.key, tc.value);
    ASSERT_FALSE(got.ok());
    // Only a fragment is matched, so the shorter wants cover cases whose full wording is not
    // pinned here.
    EXPECT_NE(got.error().message().find(tc.wantError), std::string::npos) << got.error().message();
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST(LinuxEnvFileTest, NodeAgentAndUpdaterFiles) {
  LinuxInstallConfig cfg = BaseConfig();
  // The state directory holds a space, which must end up inside the quotes of the
  // ZEL_NODE_STATE_DIR line rather than split it.
  auto env = linuxEnvFile(cfg, "/data/edge 1");
  ASSERT_TRUE(env.ok()) << env.error().message();
  // One line per entry of the node agent's environment, in its order, with
  // the host state directory.
  std::string want;
  for (const std::string& entry : NodeAgentEnvWithStateDir("/data/edge 1", cfg.RuntimeConfig)) {
    // Splitting at the first equals sign keeps any equals sign of the value, such as the trailing
    // one of KEY=, inside the quoted part: an entry X=KEY= becomes X="KEY=" and a newline.
    const size_t eq = entry.find('=');
    want += entry.substr(0, eq + 1) + *envFileQuote(entry.substr(eq + 1)) + "\n";
  }
  EXPECT_EQ(*env, want);
  EXPECT_NE(env->find("ZEL_NODE_STATE_DIR=\"/data/edge 1\"\n"), std::string::npos);
  // The token's dollar comes out as \$ and its percent unchanged, the same rule the quoting test
  // pins for single values.
  EXPECT_NE(env->find("ZEL_JOIN_TOKEN=\"jt-\\$ecret%\"\n"), std::string::npos);

  // The updater's file carries only the records line; each JSON backslash is doubled and each
  // double quote escaped, so the record's \"q\" becomes \\\"q\\\" and back\\slash becomes
  // back\\\\slash.
  auto updater = linuxHostAgentUpdaterEnvFile(cfg);
  ASSERT_TRUE(updater.ok());
  EXPECT_EQ(*updater, R"(ZEL_FABRIC_REGISTRY_RECORDS_JSON="[{\"note\":\"50% \$HOME \\\"q\\\" back\\\\slash # x\"}]")"
                      "\n");

  // Records of blanks only count as none: the updater file is then empty, not a line with an empty
  // value.
  cfg.RuntimeConfig.FabricRegistryRecordsJSON = " \n ";
  updater = linuxHostAgentUpdaterEnvFile(cfg);
  ASSERT_TRUE(updater.ok());
  EXPECT_EQ(*updater, "");
}

TEST(LinuxEnvFileTest, UpsertEnvFileValue) {
  struct Case {
    const char* name;
    std::string payload, key, value, want;
  };
  // The key matches only as a whole name before the equals sign, after leading blanks; a replaced
  // line loses its blanks and any carriage return; an append always puts a newline before the new
  // line and none after it, so a payload ending in a newline gains a blank line; an empty value
  // removes the first matching entry with its newline.
  const std::vector<Case> cases = {
      {.name = "replaces the first match only",
       .payload = "A=\"1\"\nK=\"old\"\nK=\"dup\"\n",
       .key = "K",
       .value = "new $x",
       .want = "A=\"1\"\nK=\"new \\$x\"\nK=\"dup\"\n"},
      {.name = "match after white space and a carriage return",
       .payload = "  K=\"old\"\r\nB=2",
       .key = "K",
       .value = "v",
       .want = "K=\"v\"\nB=2"},
      {.name = "a longer key is not a match",
       .payload = "KEY=\"1\"",
       .key = "K",
       .value = "v",
       .want = "KEY=\"1\"\nK=\"v\""},
      {.name = "appended after a final newline",
       .payload = "A=\"1\"\n",
       .key = "K",
       .value = "v",
       .want = "A=\"1\"\n\nK=\"v\""},
      {.name = "appended to an empty payload", .payload = "", .key = "K", .value = "v", .want = "\nK=\"v\""},
      {.name = "empty value deletes the line",
       .payload = "A=\"1\"\nK=\"old\"\nB=\"2\"\n",
       .key = "K",
       .value = "",
       .want = "A=\"1\"\nB=\"2\"\n"},
      {.name = "empty value and no line", .payload = "A=\"1\"\n", .key = "K", .value = "", .want = "A=\"1\"\n"},
      // A quoted value that goes on over several lines is one entry.
      {.name = "multi-line double-quoted value replaced whole",
       .payload = "A=1\nK=\"[\n  {\\\"x\\\": 1},\n  2]\"\nB=2\n",
       .key = "K",
       .value = "v",
       .want = "A=1\nK=\"v\"\nB=2\n"},
      {.name = "multi-line single-quoted value deleted whole",
       .payload = "K='a\\\nb'\nB=2",
       .key = "K",
       .value = "",
       .want = "B=2"},
      {.name = "backslash-newline continues a plain value",
       .payload = "K=a\\\nb\nB=2",
       .key = "K",
       .value = "v",
       .want = "K=\"v\"\nB=2"},
      {.name = "unterminated quote runs to the end",
       .payload = "K=\"a\nB=2\n",
       .key = "K",
       .value = "v",
       .want = "K=\"v\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = upsertEnvFileValue(tc.payload, tc.key, tc.value);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  // A value holding a NUL byte, and a key holding an equals sign and a line break, are refused
  // rather than written.
  EXPECT_FALSE(upsertEnvFileValue("A=1\n", "K", std::string("a\0b", 3)).ok());
  EXPECT_FALSE(upsertEnvFileValue("A=1\n", "K=\nX", "v").ok());
}

// ---------------------------------------------------------------------------
// Unit texts

TEST(LinuxUnitTest, EnvironmentFilePathIsUnquotedAndEscaped) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: refused
  };
  // Percent signs are doubled; asterisk, opening bracket, question mark and backslash each get a
  // backslash while the closing bracket stays; a dollar or an inner space is kept as is; a
  // relative, quoted, multi-line or trailing-blank path is refused.
  const std::vector<Case> cases = {
      {.name = "plain", .path = "/etc/zel/n/zel-node-agent.env", .want = "/etc/zel/n/zel-node-agent.env"},
      {.name = "space stays unquoted", .path = "/etc/zel/a b/x.env", .want = "/etc/zel/a b/x.env"},
      // Specifiers are expanded in the value, then it is globbed.
      {.name = "percent doubled", .path = "/etc/50%n/x.env", .want = "/etc/50%%n/x.env"},
      {.name = "dollar untouched", .path = "/etc/$HOME/x.env", .want = "/etc/$HOME/x.env"},
      {.name = "glob characters escaped", .path = R"(/e/g*[1]?\z/x)", .want = R"(/e/g\*\[1]\?\\z/x)"},
      {.name = "relative", .path = "etc/x.env", .want = ""},
      {.name = "quoted", .path = "\"/etc/x.env\"", .want = ""},
      {.name = "line break", .path = "/etc/x\nExecStartPre=/bin/evil", .want = ""},
      {.name = "trailing space", .path = "/etc/x.env ", .want = ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = unitEnvironmentFileValue(tc.path);
    if (tc.want.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(LinuxUnitTest, EnsureSystemdEnvironmentFile) {
  struct Case {
    const char* name;
    std::string unit, path, want;
  };
  // The expected line shows both edits to the path: it is trimmed of its blanks and its percent
  // doubled.
  const std::string line = "EnvironmentFile=/etc/zel/50%%/u.env\n";
  // The line goes after Type=simple when there is one, otherwise straight after the [Service]
  // header, gaining a newline when that header ends the text; a unit that already names any
  // EnvironmentFile, a blank path and a unit without a [Service] header all come back unchanged
  // and without an error.
  const std::vector<Case> cases = {
      {.name = "after Type=simple",
       .unit = "[Unit]\n\n[Service]\nType=simple\nExecStart=/x\n",
       .path = " /etc/zel/50%/u.env ",
       .want = "[Unit]\n\n[Service]\nType=simple\n" + line + "ExecStart=/x\n"},
      {.name = "after [Service] without a type",
       .unit = "[Service]\nExecStart=/x\n",
       .path = "/etc/zel/50%/u.env",
       .want = "[Service]\n" + line + "ExecStart=/x\n"},
      {.name = "anchor on the last line",
       .unit = "[Service]",
       .path = "/etc/zel/50%/u.env",
       .want = "[Service]\n" + line},
      {.name = "already has one",
       .unit = "[Service]\nEnvironmentFile=/other\n",
       .path = "/etc/zel/50%/u.env",
       .want = "[Service]\nEnvironmentFile=/other\n"},
      {.name = "blank path", .unit = "[Service]\n", .path = "  ", .want = "[Service]\n"},
      {.name = "no anchor", .unit = "[Unit]\n", .path = "/e", .want = "[Unit]\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ensureSystemdEnvironmentFile(tc.unit, tc.path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
  // A relative path is an error, not the silent no-op a blank path gets.
  EXPECT_FALSE(ensureSystemdEnvironmentFile("[Service]\n", "relative/u.env").ok());
}

TEST(LinuxUnitTest, NodeAgentUnitText) {
  LinuxInstallResult r;
  r.NodeName = "Edge 100%";
  // Specifiers are expanded in the executable's path, variables are not.
  r.NodeAgentPath = "/opt/zel/a b $X 5%/zel-node-agent";
  // The environment-file path keeps its space unquoted, while the executable path of ExecStart,
  // which splits on blanks, is put in double quotes.
  r.EnvPath = "/etc/zel/a b/zel-node-agent.env";
  auto unit = linuxNodeAgentUnit(r);
  ASSERT_TRUE(unit.ok()) << unit.error().message();
  EXPECT_EQ(*unit,
            "[Unit]\nDescription=ZEL node-agent Edge 100%%\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nType=simple\n"
            "EnvironmentFile=/etc/zel/a b/zel-node-agent.env\n"
            "ExecStart=\"/opt/zel/a b $X 5%%/zel-node-agent\"\nRestart=always\nRestartSec=10\n\n"
            "[Install]\nWantedBy=multi-user.target\n");

  // In the arguments both are doubled.
  r.UpdaterEnvPath = "/etc/zel/u.env";
  // The executable path has no blank and so stays unquoted with its dollar kept, while the third
  // argument is quoted and gives $$X and 5%%.
  auto updater = linuxHostAgentUpdaterUnit(r, {"/opt/$X/zel-host-agent", "update-loop", "$X 5%"});
  ASSERT_TRUE(updater.ok());
  EXPECT_NE(updater->find("\nExecStart=/opt/$X/zel-host-agent update-loop \"$$X 5%%\"\n"), std::string::npos)
      << *updater;

  // A name that would add or join unit lines is refused.
  for (const std::string name : {"edge\nExecStartPre=/bin/evil", "edge\\", "edge\r"}) {
    SCOPED_TRACE(name);
    r.NodeName = name;
    // A line break, a trailing backslash, which would join the next line, and a carriage return in
    // the name each make the unit text fail.
    EXPECT_FALSE(linuxNodeAgentUnit(r).ok());
  }
}

}  // namespace
}  // namespace zel::hostagent
