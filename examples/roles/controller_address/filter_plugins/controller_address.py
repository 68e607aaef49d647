# Checks of an address plan, for the controller_address role: what is wrong
# with one controller's plan, in the words the run shows.
import re

DOTTED = re.compile(r"(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})\.(0|[1-9][0-9]{0,2})")


def ipv4_number(text):
    """The address as a 32-bit number, or None: four decimal octets of at
    most 255, without leading zeros (010 could be read as octal)."""
    if not isinstance(text, str):
        return None
    m = DOTTED.fullmatch(text)
    if not m or any(int(octet) > 255 for octet in m.groups()):
        return None
    number = 0
    for octet in m.groups():
        number = number * 256 + int(octet)
    return number


def prefix_number(value):
    """A prefix length 1 to 32 given as a number (or its digits), or None."""
    if isinstance(value, bool):
        return None
    if isinstance(value, int):
        return value if 1 <= value <= 32 else None
    if isinstance(value, str) and re.fullmatch(r"[1-9][0-9]?", value):
        return prefix_number(int(value))
    return None


def dotted(number):
    return ".".join(str((number >> shift) & 255) for shift in (24, 16, 8, 0))


def gateway_problem(ip, gw, prefix):
    """Why gw cannot be the gateway of ip/prefix, or None."""
    ip_n, gw_n, length = ipv4_number(ip), ipv4_number(gw), prefix_number(prefix)
    if ip_n is None or gw_n is None or length is None:
        return None
    if gw_n == ip_n:
        return "new_gw %s is the new address itself" % gw
    mask = (0xFFFFFFFF << (32 - length)) & 0xFFFFFFFF
    if gw_n & mask != ip_n & mask:
        return "new_gw %s is outside the network %s/%d of the address and prefix" % (gw, dotted(ip_n & mask), length)
    return None


def plan_problems(plan, others_now=None, others_planned=None):
    """What is wrong with one controller's plan (a list of texts, empty when
    nothing is): its own fields, and its new address against the addresses
    other listed controllers are reached at now (others_now, name to
    address) and against the new addresses planned for others
    (others_planned, name to address)."""
    if not isinstance(plan, dict):
        return ["kvm_plan is no mapping of connection, new_ip, new_gw (and prefix, dns)"]
    problems = []
    connection = plan.get("connection")
    if not isinstance(connection, str) or not connection:
        problems.append("connection is missing or empty")
    for field in ("new_ip", "new_gw"):
        value = plan.get(field)
        if value is None:
            problems.append("%s is missing" % field)
        elif ipv4_number(value) is None:
            problems.append(
                "%s %s is no IPv4 address (four numbers of 0 to 255, without leading zeros)" % (field, value)
            )
    if plan.get("new_ip") == "0.0.0.0":
        problems.append("new_ip 0.0.0.0 (automatic addressing) is left to the page: its new address is not known beforehand")
    if "prefix" in plan and prefix_number(plan["prefix"]) is None:
        problems.append("prefix %s is no prefix length (1 to 32)" % (plan["prefix"],))
    if "dns" in plan:
        servers = plan["dns"]
        if not isinstance(servers, list) or len(servers) > 3:
            problems.append("dns is no list of at most 3 name servers")
        else:
            for server in servers:
                if ipv4_number(server) is None:
                    problems.append("dns %s is no IPv4 address" % (server,))
    gateway = gateway_problem(plan.get("new_ip"), plan.get("new_gw"), plan.get("prefix"))
    if gateway:
        problems.append(gateway)
    new_ip = ipv4_number(plan.get("new_ip"))
    if new_ip is not None:
        for name, address in sorted((others_planned or {}).items()):
            if ipv4_number(address) == new_ip:
                problems.append("new_ip %s is planned for %s too" % (plan["new_ip"], name))
        for name, address in sorted((others_now or {}).items()):
            if address == plan["new_ip"] or ipv4_number(address) == new_ip:
                problems.append("new_ip %s is where %s is reached now" % (plan["new_ip"], name))
    return problems


class FilterModule(object):
    def filters(self):
        return {
            "controller_address_plan_problems": plan_problems,
            "controller_address_gateway_problem": gateway_problem,
        }
