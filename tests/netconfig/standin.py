#!/usr/bin/python3 -I
# Recording stand-in for route, netsh and powershell, installed under those
# three names in a folder put first on PATH. TL_STANDIN_DIR names its state
# folder:
#   calls       one JSON array of words per call, appended
#   state.json  {"routes": [...], "nrpt": [...], "dns": {...}, "count": n}
#   rules.json  optional: {"default_route": text, "split_query": text,
#               "fail_at": n, "kill_at": n, "fail": [joined command lines]}
# The n-th call (counted over all three programs) can fail, or kill its
# caller with SIGKILL before doing anything.
import json
import os
import re
import signal
import sys

state_dir = os.environ["TL_STANDIN_DIR"]
prog = os.path.basename(sys.argv[0])
words = [prog] + sys.argv[1:]
line = " ".join(words)


def load(name, default):
    try:
        with open(os.path.join(state_dir, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save_state(st):
    tmp = os.path.join(state_dir, "state.json.tmp")
    with open(tmp, "w") as f:
        json.dump(st, f, indent=1, sort_keys=True)
    os.replace(tmp, os.path.join(state_dir, "state.json"))


def done(st, out="", code=0, err=""):
    save_state(st)
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.exit(code)


rules = load("rules.json", {})
st = load("state.json", {})
for key, empty in (("routes", []), ("nrpt", []), ("dns", {}), ("count", 0)):
    st.setdefault(key, empty)
st["count"] += 1
with open(os.path.join(state_dir, "calls"), "a") as f:
    f.write(json.dumps(words) + "\n")

if rules.get("kill_at") == st["count"]:
    save_state(st)
    os.kill(os.getppid(), signal.SIGKILL)
    sys.exit(1)
if rules.get("fail_at") == st["count"] or line in rules.get("fail", []):
    done(st, "", 1, "injected failure\n")

routes = st["routes"]


def add_route(key):
    if key in routes:
        done(st, "", 1, "The object already exists.\n")
    routes.append(key)
    routes.sort()
    done(st)


def delete_route(key):
    if key not in routes:
        done(st, "", 1, "Element not found.\n")
    routes.remove(key)
    done(st)


a = words[1:]
if prog == "route":
    if len(a) == 2 and a[0] == "delete":
        delete_route("host " + a[1])
    if len(a) == 7 and a[0] == "add" and a[2] == "mask" and a[5] == "if":
        add_route("host " + a[1])
elif prog == "netsh" and a[:2] == ["interface", "ipv4"]:
    b = a[2:]
    if len(b) == 6 and b[:2] == ["add", "route"] and b[4:] == ["metric=1", "store=active"]:
        add_route(b[2] + " " + b[3])
    if len(b) == 5 and b[:2] == ["delete", "route"] and b[4] == "store=active":
        delete_route(b[2] + " " + b[3])
    if len(b) == 7 and b[:2] == ["set", "dns"] and b[2].startswith("name=") and b[3] == "static":
        st["dns"][b[2][5:]] = [b[4]]
        done(st)
    if len(b) == 6 and b[:2] == ["add", "dns"] and b[2].startswith("name=") and b[4].startswith("index="):
        st["dns"].setdefault(b[2][5:], []).append(b[3])
        done(st)
elif prog == "powershell" and len(a) == 3 and a[:2] == ["-NoProfile", "-Command"]:
    script = a[2]
    if script.startswith("$i = @{}; Get-NetIPInterface"):
        done(st, rules.get("default_route", "192.168.1.1 12\n"))
    if script.startswith("Get-NetRoute -AddressFamily IPv4 -DestinationPrefix 0.0.0.0/1,128.0.0.0/1"):
        if "split_query" in rules:
            done(st, rules["split_query"])
        holders = sorted({r.split(" ", 1)[1] for r in routes if r.split(" ", 1)[0] in ("0.0.0.0/1", "128.0.0.0/1")})
        done(st, "".join(h + "\r\n" for h in holders))
    m = re.fullmatch(r"Get-DnsClientNrptRule \| Where-Object \{ \$_\.Comment -eq '([^']*)' \} \| "
                     r"Remove-DnsClientNrptRule -Force -ErrorAction SilentlyContinue", script)
    if m:
        st["nrpt"] = [r for r in st["nrpt"] if r["comment"] != m.group(1)]
        done(st)
    m = re.fullmatch(r"Add-DnsClientNrptRule -Namespace '\.' -NameServers ([0-9.,]+) -Comment '([^']*)'", script)
    if m:
        st["nrpt"].append({"namespace": ".", "servers": m.group(1), "comment": m.group(2)})
        done(st)
done(st, "", 1, "stand-in does not understand: " + line + "\n")
