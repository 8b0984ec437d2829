#!/usr/bin/env python3
"""Writes the manual page or the bash completion of zel-host-agent from the
program itself: the version from its -version, the command list from its
usage text, each command's options from its -h listing and each option's
environment variable from how that listing's defaults follow the
environment, so none can drift from the option tables. The FILES and LOGS sections come from the tables below.

usage: docs.py BIN man OUT | docs.py BIN completion OUT | docs.py BIN json"""
import json
import os
import re
import subprocess
import sys

# The files the agent reads, writes and installs, as (path, text) rows of the
# manual page's FILES section. SLUG is the node name in lower case with every
# run of other characters made one "-"; NAME is the container name so made.
FILES = [
    ("/usr/bin/zel-host-agent",
     "The executable as the package installs it."),
    ("/usr/local/bin/zel-host-agent",
     "The copy that install and install-updater place (0755, through a temporary sibling and a rename) and that "
     "the updater, self-updater and monitor units of a Docker host run. The self-update replaces this copy, never "
     "a file the package owns."),
    ("EXECUTABLE.next",
     "A new executable staged beside the running one. Every start swaps it in when it is a regular file with the "
     "owner of the executable (the old one passes through EXECUTABLE.old, which is removed)."),
    ("/var/lib/zel-node-agent/",
     "The node's state directory of a Docker host (-state-dir). Before the identity file is trusted, group and "
     "world write access to the directory is taken away, and an identity file that is a link or that anyone may "
     "write is refused. The agent creates the directory 0700 and writes its own records 0600, indented, through a "
     "synced temporary sibling and a rename."),
    ("STATE/identity.json",
     "The node's identity, written by the node agent once the node is approved. It pins the cluster authority."),
    ("STATE/host-update-state.json",
     "What is installed of the node agent, with the signed plan it came from."),
    ("STATE/host-update-state-zel-host-agent.json",
     "The same for the host agent's own executable (host-update-state-PRODUCT.json for any other product)."),
    ("STATE/control-plane-runtime.json",
     "The signed registry records in use."),
    ("STATE/update-trigger.json",
     "A signed trigger written into the state directory by another party: it wakes the update loop within 5 "
     "seconds, before its interval (-interval-seconds) is up."),
    ("STATE/update-rescue-intent.json",
     "A signed rescue intent for the update loops."),
    ("STATE/fabric-resumption.json",
     "The TLS session ticket of the control API endpoint that answered the last update plan request, kept 0600 "
     "under that endpoint's address and certificate pin, so that the next plan request (a GET, safe to repeat) "
     "resumes the session and goes in 0-RTT data; only a peer with the same address and pin is offered it, and "
     "it is dropped when it expires. Dry runs write it too: it caches transport state, not update state. A file "
     "that does not parse or is not 0600 counts as absent; removing it costs one round trip."),
    ("STATE/update.lock",
     "Held (flock) by an update of the node for its whole attempt, and briefly by the monitor before it starts a "
     "container; it holds the pid of its holder. The kernel releases it when the holder ends, however it ends."),
    ("NAME-zel-previous",
     "The Docker container an update stopped and set aside until its successor is proven; put back on failure, "
     "removed on success, and put back (or removed) by the next run after an interrupted update."),
    ("/etc/systemd/system/zel-host-agent-updater-NAME.service",
     "The updater unit of a Docker host (update-loop), 0644, written through a temporary file and started by "
     "install when automatic updates are on, and by install-updater. The next two come with it unless their "
     "options turn them off (-host-agent-self-update-enabled, -host-agent-monitor-enabled of install; "
     "-self-updater-enabled, -monitor-enabled of install-updater)."),
    ("/etc/systemd/system/zel-host-agent-self-updater.service",
     "The self-updater unit (update-host-agent-loop), 0644."),
    ("/etc/systemd/system/zel-host-agent-monitor-NAME.service",
     "The monitor unit (monitor-loop), 0644."),
    ("/opt/zel/SLUG/zel-node-agent",
     "The node agent of a native Linux host (install-linux), 0755; a downloaded executable is placed only after "
     "its size and SHA-256 matched the signed profile."),
    ("/opt/zel/SLUG/zel-node-agent.zel-previous",
     "The previous node agent an update of a native Linux host kept (a hard link) while its successor is proven; "
     "put back on failure, removed on success, and put back (or removed) by the next run after an interrupted "
     "update. The new executable waits as zel-node-agent.zel-next for the unit to stop. On Windows the same "
     "name beside zel-node-agent.exe is a copy."),
    ("/opt/zel/SLUG/zel-host-agent",
     "The host agent's copy that the updater unit of a native Linux host runs."),
    ("/var/lib/zel/nodes/SLUG/",
     "The state directory of a native Linux node unless its profile names one (created 0700)."),
    ("/etc/zel/SLUG/zel-node-agent.env",
     "The node agent's environment file, 0600, written through a temporary file and a rename: it holds the join "
     "token. Values are double-quoted with only backslash, double quote, dollar and backquote escaped; a value "
     "systemd cannot carry (a NUL byte, invalid UTF-8) is refused before anything is written."),
    ("/etc/zel/SLUG/zel-host-agent-updater.env",
     "The updater's environment file, 0600."),
    ("/etc/systemd/system/zel-node-agent-SLUG.service",
     "The node agent's unit of a native Linux host, 0644."),
    ("/etc/systemd/system/zel-host-agent-updater-SLUG.service",
     "The updater unit of a native Linux host, 0644. A native update edits this unit and the two environment "
     "files at these fixed places, SLUG taken from the -systemd-unit name, whatever directories install-linux "
     "was given."),
    ("MONITOR-STATUS-FILE",
     "With -monitor-status-file, the monitor's last result as indented JSON (disk usage, each watched "
     "container's state and what was done about it, errors), 0644, through a .tmp sibling."),
]

# The journal lines the loops write, one per run on standard output.
LOGS = [
    "Every loop writes one key=value line per run to standard output, so the journal of its unit shows them:",
    "\\fBjournalctl \\-u zel\\-host\\-agent\\-updater\\-zel\\-node\\-agent.service\\fR shows "
    "\\fBupdate_loop run=\\fIN\\fB action=... reason=... target=...\\fR lines, the self\\-updater unit "
    "\\fBhost_agent_update_loop run=\\fIN\\fB action=... reason=...\\fR lines and the monitor unit "
    "\\fBmonitor status=... containers=\\fIN\\fB actions=\\fIN\\fB errors=\\fIN\\fR lines. With "
    "\\fB\\-monitor\\-status\\-file\\fR the monitor also keeps its last result in that file (see FILES).",
]

# Options whose listing hides the default, so that the environment cannot be
# seen in it: their variables, for the ENVIRONMENT section.
HIDDEN_DEFAULT_VARIABLES = {"join-token": "ZEL_JOIN_TOKEN"}


def clean_env():
    """The caller's environment without ZEL_* variables: the page shows the built-in defaults."""
    return {k: v for k, v in os.environ.items() if not k.startswith("ZEL_")}


def run(args, env=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=30, env=env if env is not None else clean_env())
    return p.stdout + p.stderr


def version(binary):
    """The version the executable was built as, from its -version."""
    p = subprocess.run([binary, "-version"], capture_output=True, text=True, timeout=30, env=clean_env())
    v = p.stdout.strip()
    if p.returncode != 0 or not v or "\n" in v:
        sys.exit("docs.py: no version from %s -version: %r" % (binary, p.stdout + p.stderr))
    return v


def commands(binary):
    """Each command with its synopsis line, in the order of the usage text."""
    out = []
    for line in run([binary]).splitlines():
        m = re.match(r"^  zel-host-agent (\S+)(.*)$", line)
        if m:
            out.append((m.group(1), m.group(2).strip()))
    if not out:
        sys.exit("docs.py: no commands in the usage text of " + binary)
    return out


def options(binary, command, env=None):
    """The options of one command as (name, type, help, default) from its -h listing."""
    text = run([binary, command, "-h"], env)
    opts = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^  -(\S+)(?: (\w+))?$", lines[i])
        if m and i + 1 < len(lines) and lines[i + 1].startswith("    \t"):
            help_text = lines[i + 1][5:]
            default = ""
            d = re.search(r" \(default (.*)\)$", help_text)
            if d:
                default = d.group(1)
                help_text = help_text[: d.start()]
            opts.append({"name": m.group(1), "type": m.group(2) or "", "help": help_text, "default": default})
            i += 2
            continue
        i += 1
    return opts


def variable_names(binary):
    """Every ZEL_* name the executable holds: the candidates for option defaults."""
    with open(binary, "rb") as f:
        data = f.read()
    return sorted({m.decode() for m in re.findall(rb"ZEL_[A-Z0-9_]*[A-Z0-9]", data)})


def variables(binary, command, names):
    """Each option of the command with the variable that supplies its default.

    Variable i (counting from 1) is set to "1" or "0" after bit j of i, and in
    a second run to the opposite; an option whose shown default follows every
    bit takes its default from variable i. That is 2 runs per bit instead of
    one per variable, and an option without a variable shows the same default
    in both runs of a pair."""
    bits = len(names).bit_length()
    shown = {}  # option -> [(one in the run, one in the inverted run)] per bit
    for j in range(bits):
        pair = []
        for invert in (False, True):
            env = clean_env()
            for i, name in enumerate(names, 1):
                env[name] = "1" if bool(i >> j & 1) != invert else "0"
            pair.append({o["name"]: o["default"] in ("1", '"1"', "true") for o in options(binary, command, env)})
        for name in pair[0]:
            shown.setdefault(name, []).append((pair[0][name], pair[1].get(name)))
    out = {}
    for option, runs in shown.items():
        if all(a != b for a, b in runs):
            i = sum(1 << j for j, (a, _) in enumerate(runs) if a)
            if 1 <= i <= len(names):
                out[option] = names[i - 1]
        elif option in HIDDEN_DEFAULT_VARIABLES and HIDDEN_DEFAULT_VARIABLES[option] in names:
            out[option] = HIDDEN_DEFAULT_VARIABLES[option]
    return out


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def man(binary):
    cmds = commands(binary)
    out = [
        '.TH ZEL-HOST-AGENT 1 "" "zel-host-agent %s" "User Commands"' % version(binary),
        ".SH NAME",
        "zel-host-agent \\- installs, updates and watches the node agent of a cluster node",
        ".SH SYNOPSIS",
    ]
    for name, synopsis in cmds:
        out += [".PP", ".B zel-host-agent " + roff(name), roff(synopsis)]
    out += [".PP", ".B zel-host-agent \\-version"]
    out += [
        ".SH DESCRIPTION",
        "zel\\-host\\-agent installs the node agent zel\\-node\\-agent (as a Docker container or a native",
        "executable under systemd), keeps it updated from update plans that the cluster authority signs with",
        "Ed25519, updates its own executable the same way, and watches the host. It reaches the cluster only",
        "through the fabric: QUIC connections with a pinned peer certificate.",
        ".PP",
        "A failed update rolls back. The previous container, or the previous executable of a native Linux",
        "node agent, is kept aside until its successor has stayed up for a settle time of a few seconds, and",
        "put back when it does not (see FILES); on Windows, where only the start of the task can be seen, it is",
        "put back when the new one cannot be started. A signal during the replace lets it finish or roll back",
        "first, and the next \\fBupdate\\fR or \\fBupdate\\-loop\\fR run repairs what a killed one left.",
        ".PP",
        "Every option may be given with one or two dashes, as \\fB\\-name value\\fR or \\fB\\-name=value\\fR.",
        "Most options have a ZEL_* environment variable that supplies their default; see ENVIRONMENT.",
        "Running zel\\-host\\-agent with no command prints the list of commands; \\fB\\-h\\fR after a command",
        "lists its options. \\fBzel\\-host\\-agent \\-version\\fR prints the version of the executable.",
        ".SH COMMANDS",
    ]
    for name, _ in cmds:
        out += [".SS " + roff(name)]
        for o in options(binary, name):
            head = "\\fB\\-" + roff(o["name"]) + "\\fR"
            if o["type"]:
                head += " \\fI" + o["type"] + "\\fR"
            out += [".TP", head, roff(o["help"]) + ((" (default " + roff(o["default"]) + ")") if o["default"] else "")]
    names = variable_names(binary)
    feeds = {}  # variable -> option -> commands
    without = {}  # option -> commands, for options no variable supplies
    for name, _ in cmds:
        found = variables(binary, name, names)
        for o in options(binary, name):
            if o["name"] in found:
                feeds.setdefault(found[o["name"]], {}).setdefault(o["name"], []).append(name)
            else:
                without.setdefault(o["name"], []).append(name)
    out += [
        ".SH ENVIRONMENT",
        "A variable supplies the default of the options listed with it; an option on the command line wins.",
        "Values are read with surrounding blanks trimmed, and a value that does not read leaves the built\\-in",
        "default without an error: an empty text; a boolean other than 1, y, yes, on, true or 0, n, no, off, false",
        "(in any case); a number without leading digits (the digits that lead are read).",
    ]
    for var in sorted(feeds):
        uses = "; ".join(
            "\\fB\\-" + roff(opt) + "\\fR of " + ", ".join(roff(c) for c in used) for opt, used in sorted(feeds[var].items())
        )
        out += [".TP", ".B " + var, uses]
    if without:
        out += [
            ".PP",
            "No variable supplies these options: "
            + "; ".join("\\fB\\-" + roff(opt) + "\\fR of " + ", ".join(roff(c) for c in used) for opt, used in sorted(without.items()))
            + ".",
        ]
    out += [
        ".SH FILES",
        "STATE stands for the state directory (\\fB\\-state\\-dir\\fR), SLUG for the node name and NAME for",
        "the container name, each in lower case with every run of other characters than a\\-z and 0\\-9 made one",
        "dash and the dashes at either end dropped.",
    ]
    for path, text in FILES:
        out += [".TP", ".I " + roff(path), roff(text)]
    out += [".SH LOGS"] + LOGS + [
        ".SH EXIT STATUS",
        "0 on success, 1 when a command fails (its failure line is on standard error), 2 for an unknown command.",
    ]
    return "\n".join(out) + "\n"


def completion(binary):
    cmds = commands(binary)
    cases = []
    for name, _ in cmds:
        opts = " ".join("-" + o["name"] for o in options(binary, name))
        cases.append('    %s) opts="%s" ;;' % (name, opts))
    return """# bash completion for zel-host-agent
_zel_host_agent() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "%s" -- "$cur"))
    return
  fi
  local opts=""
  case "${COMP_WORDS[1]}" in
%s
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _zel_host_agent zel-host-agent
""" % (" ".join(n for n, _ in cmds), "\n".join(cases))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, kind = sys.argv[1], sys.argv[2]
    if kind == "json":
        print(json.dumps({n: [o["name"] for o in options(binary, n)] for n, _ in commands(binary)}, indent=2))
        return
    text = {"man": man, "completion": completion}[kind](binary)
    with open(sys.argv[3], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
