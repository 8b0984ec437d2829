#!/usr/bin/env python3
"""Writes the manual page or the bash completion of zel-host-agent from the
program itself: the command list from its usage text and each command's
options from its -h listing, so neither can drift from the option tables.

usage: docs.py BIN man OUT | docs.py BIN completion OUT | docs.py BIN json"""
import json
import re
import subprocess
import sys


def run(args):
    p = subprocess.run(args, capture_output=True, text=True, timeout=30)
    return p.stdout + p.stderr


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


def options(binary, command):
    """The options of one command as (name, type, help, default) from its -h listing."""
    text = run([binary, command, "-h"])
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


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def man(binary):
    cmds = commands(binary)
    out = [
        '.TH ZEL-HOST-AGENT 1 "" "zel-host-agent" "User Commands"',
        ".SH NAME",
        "zel-host-agent \\- installs, updates and watches the node agent of a cluster node",
        ".SH SYNOPSIS",
    ]
    for name, synopsis in cmds:
        out += [".PP", ".B zel-host-agent " + roff(name), roff(synopsis)]
    out += [
        ".SH DESCRIPTION",
        "zel\\-host\\-agent installs the node agent zel\\-node\\-agent (as a Docker container or a native",
        "executable under systemd), keeps it updated from update plans that the cluster authority signs with",
        "Ed25519, updates its own executable the same way, and watches the host. It reaches the cluster only",
        "through the fabric: QUIC connections with a pinned peer certificate.",
        ".PP",
        "Every option may be given with one or two dashes, as \\fB\\-name value\\fR or \\fB\\-name=value\\fR.",
        "Each option also has a ZEL_* environment variable that supplies its default.",
        ".SH COMMANDS",
    ]
    for name, _ in cmds:
        out += [".SS " + roff(name)]
        for o in options(binary, name):
            head = "\\fB\\-" + roff(o["name"]) + "\\fR"
            if o["type"]:
                head += " \\fI" + o["type"] + "\\fR"
            out += [".TP", head, roff(o["help"]) + ((" (default " + roff(o["default"]) + ")") if o["default"] else "")]
    out += [
        ".SH FILES",
        ".TP",
        ".I /var/lib/zel-node-agent",
        "the node's state directory: identity.json (written by the node agent), host-update-state.json,",
        "control-plane-runtime.json, update-trigger.json, update-rescue-intent.json",
        ".TP",
        ".I /usr/local/bin/zel-host-agent",
        "the copy that the updater, self-updater and monitor services run and that the self-update replaces",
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
