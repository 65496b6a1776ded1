"""The tool's own files as tests and benchmarks write them into a sandbox host and expect
them back: the server configuration, the interface file's header and peer blocks, the
ruleset, and registry entries."""

import sandbox

CONF_DIR = "/etc/amnezia/amneziawg"
IFACE_FILE = CONF_DIR + "/awg0.conf"
RULES_FILE = CONF_DIR + "/awg0-rules.nft"

OBFUSCATION = {"Jc": "5", "Jmin": "50", "Jmax": "120", "S1": "33", "S2": "77",
               "H1": "1234567", "H2": "2345678", "H3": "3456789", "H4": "4567890"}
# The fields of a configuration dict and their keys in awg_config, in file order.
CONFIG_KEYS = [("Network", "SERVER_NETWORK"), ("Interface", "SERVER_INTERFACE"),
               ("Port", "SERVER_PUBLIC_PORT"), ("PublicIP", "SERVER_PUBLIC_IP"),
               ("ServerPriv", "SERVER_PRIVATE_KEY"), ("ServerPub", "SERVER_PUBLIC_KEY"),
               ("DNS", "DNS_SERVER"), ("MTU", "SERVER_MTU"),
               ("Jc", "AWG_JC"), ("Jmin", "AWG_JMIN"), ("Jmax", "AWG_JMAX"), ("S1", "AWG_S1"),
               ("S2", "AWG_S2"), ("H1", "AWG_H1"), ("H2", "AWG_H2"), ("H3", "AWG_H3"), ("H4", "AWG_H4")]


def server_config(**over):
    """A server configuration with fresh keys; over replaces fields."""
    cfg = {"Network": "10.0.0.0/24", "Interface": "awg0", "Port": "51820", "PublicIP": "203.0.113.9",
           "ServerPriv": sandbox.make_key(), "ServerPub": sandbox.make_key(), "DNS": "1.1.1.1",
           "MTU": "1420"}
    cfg.update(OBFUSCATION)
    cfg.update(over)
    return cfg


def config_file_text(cfg, head="# written by the test\n"):
    """awg_config as a person might write it: head, then one KEY="value" line per field."""
    return head + "".join('%s="%s"\n' % (key, cfg[f]) for f, key in CONFIG_KEYS)


def header_text(cfg, priv=None, mtu=None, hooks=True):
    """The interface file's [Interface] section for cfg; hooks adds the ruleset's PostUp and
    PostDown lines the tool writes."""
    address, _, prefix = cfg["Network"].partition("/")
    base = address.split(".")
    # The network's own prefix from /16 to /30; other networks draw from their /24.
    bits = int(prefix) if prefix.isdigit() and 16 <= int(prefix) <= 30 else 24
    lines = ["[Interface]", "PrivateKey = " + (priv or cfg["ServerPriv"]),
             "Address = %s.%s.%s.1/%d" % (*base[:3], bits), "ListenPort = " + cfg["Port"],
             "MTU = " + (mtu or cfg["MTU"] or "1420"), "SaveConfig = false"]
    # Beyond a /24 the kernel's route for the network stands for every peer's.
    lines += (["Table = off"] if bits < 24 else []) + [""]
    # A zero junk setting has no line: AmneziaWG 2.0 refuses one.
    lines += ["%s = %s" % (k, cfg[k]) for k in OBFUSCATION if k not in ("Jc", "Jmin", "Jmax") or str(cfg[k]) != "0"]
    if hooks:
        lines += ["", "PostUp = nft delete table inet awg_%i 2>/dev/null || true",
                  "PostUp = nft -f /etc/amnezia/amneziawg/%i-rules.nft", "PostDown = nft delete table inet awg_%i 2>/dev/null || true"]
    return "\n".join(lines) + "\n"


def peer_block(c):
    """The interface file's block for registry entry c."""
    return "\n[Peer]\n# %s\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = %s/32\n" % (
        c["name"], c["public_key"], c["psk_key"], c["ip"])


def registry_entry(cid, name, ip, enabled="ACTIVE", comment=""):
    """A registry entry with fresh keys, created at 1700000000 + cid."""
    c = {"id": cid, "name": name, "ip": ip, "public_key": sandbox.make_key(), "private_key": sandbox.make_key(),
         "psk_key": sandbox.make_key(), "is_enabled": enabled, "created_at": 1700000000 + cid}
    if comment:
        c["comment"] = comment
    return c


def rules_text(iface, ext, mss):
    """The ruleset the tool writes for iface, external interface ext and MSS mss."""
    return "\n".join([
        "table inet awg_%s {" % iface,
        "    # Allow forwarded traffic through the WG tunnel in both directions",
        "    chain forward {",
        "        type filter hook forward priority 0; policy accept;",
        '        iif "%s" accept' % iface,
        '        oif "%s" accept' % iface,
        "    }",
        "",
        "    # Masquerade only WG\u2192external flows (more targeted than a blanket POSTROUTING rule)",
        "    chain postrouting {",
        "        type nat hook postrouting priority 100;",
        '        iif "%s" oif "%s" masquerade' % (iface, ext),
        "    }",
        "",
        "    # MSS clamping keeps TCP segments within the WG tunnel MTU;",
        "    # TTL normalisation hides the extra forwarding hop from remote hosts.",
        "    chain mangle {",
        "        type filter hook forward priority -150;",
        '        iif "%s" tcp flags syn / syn,rst tcp option maxseg size set %d' % (iface, mss),
        '        oif "%s" tcp flags syn / syn,rst tcp option maxseg size set %d' % (iface, mss),
        '        iif "%s" oif "%s" ip ttl set 64' % (iface, ext),
        "    }",
        "}",
    ]) + "\n"
