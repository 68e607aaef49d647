#!/usr/bin/env python3
"""Writes the two constant device documents of data/devdescs from the compact
description below:

  KELTRA_GPIO_1.0.0.3.devdesc.xml   GPIO device description
  KELTRA-TALMOX-EC_20260318.xml     EtherCAT slave information of the coupler

The written texts are committed; the build embeds them and never runs this
script. Run it by hand after changing the description:

  python3 data/devdescs/tools/make_devdescs.py

Each text keeps the layout of the tool it was edited with, which the program
normalises when it writes the documents out:
  GPIO: UTF-8 with byte-order mark, CRLF, two blanks per level, "<a />" for
        empty elements, no line end after the root.
  ESI:  no byte-order mark, CRLF, one tab per level, "<a/>" for empty
        elements, an editor comment after the declaration, a line end after
        the root.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT_DIR = os.path.dirname(HERE)

DECLARATION = '<?xml version="1.0" encoding="utf-8"?>'


# ---------------------------------------------------------------------------
# A small document tree and its writer
# ---------------------------------------------------------------------------

class E:
    """An element: tag, attributes in order, then either text or children."""

    def __init__(self, tag, attrs=None, text=None, children=None):
        self.tag = tag
        self.attrs = list(attrs or [])
        self.text = text
        self.children = list(children or [])

    def add(self, *nodes):
        for n in nodes:
            if isinstance(n, (list, tuple)):
                self.children.extend(n)
            elif n is not None:
                self.children.append(n)
        return self


class Comment:
    def __init__(self, text):
        self.text = text


def esc_text(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def esc_attr(s):
    return esc_text(s).replace('"', "&quot;")


def write_lines(node, indent_unit, empty_close, depth, out):
    pad = indent_unit * depth
    if isinstance(node, Comment):
        out.append(f"{pad}<!--{node.text}-->")
        return
    attrs = "".join(f' {k}="{esc_attr(v)}"' for k, v in node.attrs)
    if node.children:
        out.append(f"{pad}<{node.tag}{attrs}>")
        for c in node.children:
            write_lines(c, indent_unit, empty_close, depth + 1, out)
        out.append(f"{pad}</{node.tag}>")
    elif node.text is not None:
        out.append(f"{pad}<{node.tag}{attrs}>{esc_text(node.text)}</{node.tag}>")
    else:
        out.append(f"{pad}<{node.tag}{attrs}{empty_close}")


def document_bytes(prolog, root, indent_unit, empty_close, bom, final_line_end):
    lines = list(prolog)
    write_lines(root, indent_unit, empty_close, 0, lines)
    text = "\r\n".join(lines)
    if final_line_end:
        text += "\r\n"
    data = text.encode("utf-8")
    return (b"\xef\xbb\xbf" + data) if bom else data


# ---------------------------------------------------------------------------
# GPIO device description
# ---------------------------------------------------------------------------

GPIO_VENDOR = "Keltran Technology Co., Ltd"
IODRV_VENDOR = "3S - Smart Software Solutions GmbH"

# Board series of the four module variants (ModuleId -> series number).
GPIO_SERIES = [("506", "3566"), ("507", "3568"), ("508", "3576"), ("509", "3588")]


def gpio_signals():
    """The signal table: label, input id, input access, output id, output
    access, direction default, pin default, direction description."""
    rows = [
        ("Power 5V", 1000, "readwrite", 2000, "none", "0", 1000, "Power 5V detect GPIO"),
        ("LVD", 1001, "readwrite", 2001, "none", "255", 1001, "LVD detect GPIO"),
        ("Buzzer", 1002, "none", 2002, "readwrite", "1", 1002, "configuration of GPIO bit"),
        ("4G RST", 1003, "none", 2003, "readwrite", "1", 1003, "4G Module reset GPIO"),
        ("4G LED", 1004, "none", 2004, "readwrite", "1", 1004, "4G LED control GPIO"),
        ("User LED", 1005, "none", 2005, "readwrite", "1", 1005, "User LED control GPIO"),
    ]
    for k in range(8):
        rows.append((f"DI{k}", 1006 + k, "readwrite", 2006 + k, "none", "0", 1016 + k,
                     f"DI{k} control GPIO"))
    for k in range(8):
        # DO7's input parameter carries 1022; 1021 is never used.
        in_id = 1022 if k == 7 else 1014 + k
        rows.append((f"DO{k}", in_id, "none", 2014 + k, "readwrite", "1", 1024 + k,
                     f"DO{k} control GPIO"))
    return rows


# String ids of the input and output parameter names, as numbered in the
# delivered document (not consecutive).
GPIO_IN_IDS = [1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16,
               17, 18, 19, 20, 21, 22, 23, 25]
GPIO_OUT_IDS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                17, 18, 19, 20, 21, 22, 23, 24]


def gpio_attributes(channel, onlineaccess):
    return E("Attributes", [("channel", channel), ("download", "true"),
                            ("functional", "false"), ("offlineaccess", "readwrite"),
                            ("onlineaccess", onlineaccess)])


def gpio_parameter_set(count):
    sigs = gpio_signals()[:count]
    params = []
    for i, s in enumerate(sigs):
        params.append(E("Parameter", [("ParameterId", str(s[1])), ("type", "std:BOOL")]).add(
            gpio_attributes("input", s[2]),
            E("Default", text="0"),
            E("Name", [("name", f"local:in{GPIO_IN_IDS[i]}")], s[0])))
    for i, s in enumerate(sigs):
        params.append(E("Parameter", [("ParameterId", str(s[3])), ("type", "std:BOOL")]).add(
            gpio_attributes("output", s[4]),
            E("Default", text="0"),
            E("Name", [("name", f"local:out{GPIO_OUT_IDS[i]}")], s[0])))
    for i, s in enumerate(sigs):
        def section_param(pid, typ, default, name, desc):
            return E("Parameter", [("ParameterId", str(pid)), ("type", typ)]).add(
                gpio_attributes("none", "read"),
                E("Default", text=default),
                E("Name", [("name", "local:direction")], name),
                E("Description", [("name", "local:direction.Desc")], desc))
        params.append(E("ParameterSection").add(
            E("Name", [("name", f"local:Bit{i + 1}")], s[0]),
            section_param(3000 + i, "local:GPIODirectionType", s[5], "Direction", s[7]),
            section_param(4000 + i, "std:INT", str(s[6]), "GPIO pin number",
                          "GPIO pin number assigned to bit"),
            section_param(5000 + i, "std:BOOL", "FALSE", "active_low", "active_low on bit")))
    return E("HostParameterSet").add(params)


def gpio_required_lib(fbname, fbnamediag, initialize, commented_line):
    lib = E("RequiredLib", [("libname", "IoDrvGPIOSysfs"), ("vendor", IODRV_VENDOR),
                            ("version", "*"), ("identifier", "IoDrvGPIOSysfs"),
                            ("placeholderlib", "IoDrvGPIOSysfs")])
    if commented_line:
        lib.add(Comment('<FBInstance basename="$(DeviceName)" fbname="IoDrvGPIOSysfs">'))
    fb = E("FBInstance", [("basename", "$(DeviceName)"), ("fbname", fbname),
                          ("fbnamediag", fbnamediag)])
    if initialize:
        fb.add(E("Initialize", [("methodName", "Initialize")]))
    return lib.add(fb)


def gpio_document():
    types = E("Types", [("namespace", "local")]).add(
        E("EnumType", [("basetype", "std:BYTE"), ("name", "GPIODirectionType")]).add(
            [E("Enum", [("identifier", ident)]).add(
                E("Value", text=value),
                E("VisibleName", [("name", "local:")], visible))
             for ident, value, visible in [("unconfigured", "255", "not used"),
                                           ("Input", "2#000", "Input"),
                                           ("Output", "2#001", "Output")]]))

    device = E("Device", [("hideInCatalogue", "false")]).add(
        E("DeviceIdentification").add(
            Comment(" Type 504: I/O device placed below the GPIO connector of the controller "),
            E("Type", text="504"),
            Comment(" Id: vendor id 1810 followed by the device id 0001 "),
            E("Id", text="1810 0001"),
            E("Version", text="1.0.0.3")),
        E("DeviceInfo").add(
            E("Name", [("name", "local:ModelName")], "KT-GPIO"),
            E("Description", [("name", "local:DeviceDescription")], "GPIOs using Sysfs"),
            E("Vendor", [("name", "local:VendorName")], GPIO_VENDOR),
            E("OrderNumber", text="-")),
        E("Connector", [("moduleType", "1281"), ("interface", "GPIOSysfs"), ("role", "child"),
                        ("explicit", "false"), ("connectorId", "1"), ("hostpath", "-1"),
                        ("alwaysmapping", "true")]).add(
            E("InterfaceName", [("name", "local:GPIOs")], "GPIOs"),
            E("Slot", [("count", "1"), ("allowEmpty", "false")]),
            E("DriverInfo", [("needsBusCycle", "true")]).add(
                gpio_required_lib("IoDrvGPIOSysfs", "IoDrvGPIOSysfsDiag", True, True))),
        E("Connector", [("moduleType", "1282"), ("interface", "GPIOSysfsModule"),
                        ("role", "parent"), ("explicit", "false"), ("connectorId", "2"),
                        ("hostpath", "1"), ("hideInStatusPage", "true")]).add(
            E("InterfaceName", [("name", "local:GPIOs")], "GPIOs"),
            E("Var")))

    modules = E("Modules")
    for module_id, series in GPIO_SERIES:
        count = 6 if module_id in ("506", "507") else 22
        modules.add(E("Module").add(
            E("ModuleId", text=module_id),
            E("DeviceInfo").add(
                E("Name", [("name", "local:SubModelName1")], f"{series} GPIOs"),
                E("Description", [("name", "local:DeviceDescription1")], f"{series} extend gpios"),
                E("Vendor", [("name", "local:VendorName")], GPIO_VENDOR),
                E("OrderNumber", text="-")),
            E("Connector", [("moduleType", "1283"), ("interface", "GPIOSysfsModule"),
                            ("role", "child"), ("explicit", "false"), ("connectorId", "1"),
                            ("hostpath", "-1")]).add(
                E("Slot", [("count", "1"), ("allowEmpty", "false")]),
                gpio_parameter_set(count),
                E("DriverInfo", [("needsBusCycle", "false")]).add(
                    gpio_required_lib("GPIOSysfs", "GPIOSysfsDiag", False, False)))))

    root = E("DeviceDescription", [
        ("xmlns", "http://www.3s-software.com/schemas/DeviceDescription-1.0.xsd"),
        ("xmlns:ts", "http://www.3s-software.com/schemas/TargetSettings-0.1.xsd"),
        ("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance")]).add(
        types, E("Strings", [("namespace", "local")]), device, modules)
    return document_bytes([DECLARATION], root, "  ", " />", bom=True, final_line_end=False)


# ---------------------------------------------------------------------------
# EtherCAT slave information file
# ---------------------------------------------------------------------------

ESI_VENDOR = "Keltran Technology Co., Ltd."
SLOT_SERIES = "TMX Series I/O Module"
GROUP_TYPE = "EvaBoardDemo"

# 16 colours of the standard palette, as (red, green, blue).
PALETTE = [(0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
           (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xc0, 0xc0, 0xc0),
           (0x80, 0x80, 0x80), (0xff, 0x00, 0x00), (0x00, 0xff, 0x00), (0xff, 0xff, 0x00),
           (0x00, 0x00, 0xff), (0xff, 0x00, 0xff), (0x00, 0xff, 0xff), (0xff, 0xff, 0xff)]

# The 16 x 14 icon, top row first, one palette index (hex digit) per pixel:
# a grey terminal block with two network ports and green/red status lights.
ICON = [
    "FFFFFFFFFFFFFFFF",
    "F00000000000000F",
    "F07777777777770F",
    "F07AA7799777770F",
    "F07777777777770F",
    "F07888888888870F",
    "F07877777777870F",
    "F07877777777870F",
    "F07888888888870F",
    "F07770007000770F",
    "F07770B07000770F",
    "F07770007000770F",
    "F00000000000000F",
    "FFFFFFFFFFFFFFFF",
]


def icon_hex():
    """A complete 4-bit BMP file of the icon as upper-case hexadecimal digits."""
    width, height = 16, 14
    row_bytes = width // 2
    pixels = b"".join(bytes.fromhex(row) for row in reversed(ICON))  # bottom-up
    assert len(pixels) == row_bytes * height
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in PALETTE)
    offset = 14 + 40 + len(palette)
    size = offset + len(pixels)
    header = b"BM" + struct.pack("<IHHI", size, 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(pixels), 0, 0, 16, 0)
    data = header + info + palette + pixels
    assert len(data) == 230
    return data.hex().upper()


def name(text, lcid=True):
    return E("Name", [("LcId", "1033")] if lcid else [], text)


def datatype(name_, bitsize, base=None, subitems=None, array=None):
    dt = E("DataType").add(E("Name", text=name_))
    if base:
        dt.add(E("BaseType", text=base))
    dt.add(E("BitSize", text=str(bitsize)))
    if array:
        dt.add(E("ArrayInfo").add(E("LBound", text=str(array[0])),
                                  E("Elements", text=str(array[1]))))
    if subitems:
        dt.add(subitems)
    return dt


def subitem(subidx, name_, typ, bitsize, bitoffs, access, pdo=None):
    flags = E("Flags").add(E("Access", text=access))
    if pdo:
        flags.add(E("PdoMapping", text=pdo))
    si = E("SubItem")
    if subidx is not None:
        si.add(E("SubIdx", text=str(subidx)))
    return si.add(E("Name", text=name_), E("Type", text=typ), E("BitSize", text=str(bitsize)),
                  E("BitOffs", text=str(bitoffs)), flags)


def info_default(value):
    return E("Info").add(E("DefaultValue", text=value))


def info_subitems(pairs):
    return E("Info").add([E("SubItem").add(E("Name", text=n), info_default(v)) for n, v in pairs])


def obj(index, name_, typ, bitsize, info, access, category=None, depend_on_slot=False):
    idx = E("Index", [("DependOnSlot", "1")] if depend_on_slot else [], index)
    flags = E("Flags").add(E("Access", text=access))
    if category:
        flags.add(E("Category", text=category))
    return E("Object").add(idx, name(name_), E("Type", text=typ),
                           E("BitSize", text=str(bitsize)), info, flags)


BASIC_TYPES = {"BOOL": 1, "USINT": 8, "UINT": 16, "INT": 16, "UDINT": 32, "DINT": 32}
MAX_MODULES = 32


def coupler_dictionary():
    identity_items = [(0, "SubIndex 000", "USINT", 8, 0), (1, "Vendor ID", "UDINT", 32, 16),
                      (2, "Product code", "UDINT", 32, 48), (3, "Revision", "UDINT", 32, 80),
                      (4, "Serial number", "UDINT", 32, 112)]
    list_bits = 16 + 32 * MAX_MODULES
    # The ident and diagnosis lists were typed with a blank after each name.
    ident_names = [f"Module {n} Indent " for n in range(1, MAX_MODULES + 1)]
    diag_names = [f"Module {n} Diagnosis " for n in range(1, MAX_MODULES + 1)]

    types = E("DataTypes").add(
        [datatype(t, BASIC_TYPES[t]) for t in ["BOOL", "USINT", "UINT", "INT", "UDINT", "DINT"]],
        datatype("DT1018", 144, subitems=[subitem(s, n, t, b, o, "ro")
                                          for s, n, t, b, o in identity_items]),
        datatype("DTF030", list_bits, subitems=[subitem(0, "SubIndex 000", "USINT", 8, 0, "rw")] + [
            subitem(k + 1, ident_names[k], "UDINT", 32, 16 + 32 * k, "rw")
            for k in range(MAX_MODULES)]),
        datatype("DTF050ARR", 32 * MAX_MODULES, base="UDINT", array=(1, MAX_MODULES)),
        datatype("DTF050", list_bits, subitems=[
            subitem(0, "SubIndex 000", "USINT", 8, 0, "ro"),
            subitem(None, "Elements", "DTF050ARR", 32 * MAX_MODULES, 16, "ro")]),
        datatype("DTf080", list_bits, subitems=[subitem(0, "SubIndex 000", "USINT", 8, 0, "ro")] + [
            subitem(k + 1, diag_names[k], "UDINT", 32, 16 + 32 * k, "ro")
            for k in range(MAX_MODULES)]))

    objects = E("Objects").add(
        obj("#x1000", "Device type", "UDINT", 32, info_default("#x00001389"), "ro", "m"),
        obj("#x1018", "Identity", "DT1018", 144, info_subitems([
            ("SubIndex 000", "4"), ("Vendor ID", "#x0000177a"), ("Product code", "#x00000001"),
            ("Revision", "#x00010001"), ("Serial number", "#x00000000")]), "ro", "m"),
        obj("#xf030", "Configured Module Ident List", "DTF030", list_bits, info_subitems(
            [("SubIndex 000", "0")] + [(n, "#x00000000") for n in ident_names]), "rw", "o"),
        obj("#xf050", "Scaned Module Ident List", "DTF050", list_bits,
            info_subitems([("SubIndex 000", "0")]), "ro", "o"),
        obj("#xf080", "Module Diagnosis List", "DTf080", list_bits,
            info_subitems([("SubIndex 000", "0")]), "ro", "o"))
    return E("Dictionary").add(types, objects)


# --- I/O modules -----------------------------------------------------------

CLASSES = [("Digital Input", "Digital Input Modules"),
           ("Digital Output", "Digital Output Modules"),
           ("Analog Input", "Analog Input Modules"),
           ("Analog Output", "Analog Output Modules"),
           ("High Speed Count", "High Speed Count Modules"),
           ("Specific", "Specific Modules")]


class Entry:
    def __init__(self, index, sub, bits, name_=None, dtype=None):
        self.index, self.sub, self.bits, self.name, self.dtype = index, sub, bits, name_, dtype


def pad(bits):
    return Entry(0, 0, bits)


def bits_with_padding(index, names, width=8):
    """One BOOL entry per name, padded to a multiple of width bits."""
    entries = [Entry(index, k + 1, 1, n, "BOOL") for k, n in enumerate(names)]
    rest = (-len(names)) % width
    if rest:
        entries.append(pad(rest))
    return entries


class Module:
    def __init__(self, code, ident, cls, title, tx, rx=None, tx_name="Inputs", rx_name="Outputs",
                 fixed=True, init="0000", config=None):
        self.code, self.ident, self.cls, self.title = code, ident, cls, title
        self.tx, self.rx, self.tx_name, self.rx_name = tx, rx, tx_name, rx_name
        self.fixed, self.init, self.config = fixed, init, config


def digital_input(code, ident, n, kind, init, config):
    tx = [Entry(0x6000, k + 1, 1, f"Input {k}", "BOOL") for k in range(n)]
    return Module(code, ident, "Digital Input", f"Digital Input, {n} Channels, {kind}", tx,
                  tx_name="DI Inputs", init=init, config=config)


def digital_output(code, ident, n, kind, init, config, relay=False):
    rx = [Entry(0x7000, k + 1, 1, f"Output {k}", "BOOL") for k in range(n)]
    if relay:
        tx = bits_with_padding(0x6000, ["Power Supply OK"])
    else:
        tx = bits_with_padding(0x6000, [f"Overload Group {g + 1}" for g in range((n + 7) // 8)]
                               + ["Power Supply OK"])
    return Module(code, ident, "Digital Output", f"Digital Output, {n} Channels, {kind}", tx, rx,
                  tx_name="DO Status", rx_name="DO Outputs", init=init, config=config)


def analog_input(code, ident, n, kind, dtype, init, config, fixed):
    tx = [Entry(0x6000, k + 1, 16 if dtype == "INT" else 32, f"AI Channel {k} Value", dtype)
          for k in range(n)]
    tx += bits_with_padding(0x6001, [f"AI Channel {k} Underrange" for k in range(n)], 16 if n > 8 else 8)
    tx += bits_with_padding(0x6002, [f"AI Channel {k} Overrange" for k in range(n)], 16 if n > 8 else 8)
    return Module(code, ident, "Analog Input", f"Analog Input, {n} Channels, {kind}", tx,
                  tx_name="AI Inputs", fixed=fixed, init=init, config=config)


def analog_output(code, ident, n, kind, init, config, fixed):
    rx = [Entry(0x7000, k + 1, 16, f"AO Channel {k} Value", "INT") for k in range(n)]
    tx = bits_with_padding(0x6000, [f"AO Channel {k} Error" for k in range(n)])
    return Module(code, ident, "Analog Output", f"Analog Output, {n} Channels, {kind}", tx, rx,
                  tx_name="AO Status", rx_name="AO Outputs", fixed=fixed, init=init, config=config)


def counter(code, ident, n, kind, init, config, latch):
    rx = []
    for k in range(n):
        rx += bits_with_padding(0x7000 + k, [f"Ch{k} Enable", f"Ch{k} Reset", f"Ch{k} Set Preset"]
                                + ([f"Ch{k} Latch Enable"] if latch else []))
    rx += [Entry(0x7004 + k, 1, 32, f"Ch{k} Preset Value", "DINT") for k in range(n)]
    tx = [Entry(0x6000 + k, 1, 32, f"Ch{k} Counter Value", "DINT") for k in range(n)]
    if latch:
        tx += [Entry(0x6000 + k, 2, 32, f"Ch{k} Latch Value", "DINT") for k in range(n)]
    for k in range(n):
        tx += bits_with_padding(0x6004 + k, [f"Ch{k} Overflow", f"Ch{k} Underflow",
                                             f"Ch{k} Direction", f"Ch{k} Counter Enabled"]
                                + ([f"Ch{k} Latch Valid"] if latch else []))
    return Module(code, ident, "High Speed Count", f"High Speed Count, {n} Channels, {kind}", tx, rx,
                  tx_name="HSC Inputs", rx_name="HSC Outputs", init=init, config=config)


def config_items(*groups):
    """Configuration sub-items as (name, type, default) tuples."""
    items = []
    for g in groups:
        items.extend(g)
    return items


def per_channel(n, label, typ, default):
    return [(f"Channel {k} {label}", typ, default) for k in range(n)]


def build_modules():
    m = []
    # Digital inputs (8 channels and 16 channels have no configuration object).
    m.append(digital_input("TMX-DI08P", 4097, 8, "PNP", "0008", None))
    m.append(digital_input("TMX-DI08N", 4098, 8, "NPN", "0108", None))
    m.append(digital_input("TMX-DI16P", 4099, 16, "PNP", "0010", None))
    m.append(digital_input("TMX-DI16N", 4100, 16, "NPN", "0110", None))
    m.append(digital_input("TMX-DI32P", 4101, 32, "PNP", "0020",
                           [("Input Filter Time", "USINT", "3"), ("Filter Enable", "USINT", "1")]))
    m.append(digital_input("TMX-DI32N", 4102, 32, "NPN", "0120",
                           [("Input Filter Time", "USINT", "3"), ("Filter Enable", "USINT", "1")]))
    # Digital outputs.
    do_cfg = [("Fault Output Mode", "USINT", "0"), ("Fault Output Value", "UDINT", "0")]
    m.append(digital_output("TMX-DO08P", 8193, 8, "PNP", "0008", None))
    m.append(digital_output("TMX-DO08N", 8194, 8, "NPN", "0108", None))
    m.append(digital_output("TMX-DO16P", 8195, 16, "PNP", "0010", None))
    m.append(digital_output("TMX-DO16N", 8196, 16, "NPN", "0110", None))
    m.append(digital_output("TMX-DO32P", 8197, 32, "PNP", "0020", do_cfg))
    m.append(digital_output("TMX-DO32N", 8198, 32, "NPN", "0120", do_cfg))
    m.append(digital_output("TMX-DO08R", 8199, 8, "Relay", "0208", do_cfg, relay=True))
    # Analog inputs.
    ai = [
        ("TMX-AI04V", 12289, 4, "Voltage +/-10V", "INT", "0104", "Voltage Range", "0", False),
        ("TMX-AI04I", 12290, 4, "Current 4-20mA", "INT", "0204", "Current Range", "1", False),
        ("TMX-AI08V", 12291, 8, "Voltage +/-10V", "INT", "0108", "Voltage Range", "0", False),
        ("TMX-AI08I", 12292, 8, "Current 4-20mA", "INT", "0208", "Current Range", "1", False),
        ("TMX-AI04U", 12293, 4, "Voltage/Current", "INT", "0304", "Signal Type", "0", True),
        ("TMX-AI16V", 12294, 16, "Voltage 0-10V", "INT", "0110", "Voltage Range", "1", False),
        ("TMX-AI04RT", 12295, 4, "RTD PT100", "INT", "0404", "Sensor Type", "0", True),
        ("TMX-AI04TC", 12296, 4, "Thermocouple", "INT", "0504", "Sensor Type", "2", True),
        ("TMX-AI08TC", 12297, 8, "Thermocouple", "INT", "0508", "Sensor Type", "2", True),
        ("TMX-AI02SG", 12298, 2, "Strain Gauge", "DINT", "0602", "Sensitivity", "2", True),
    ]
    for code, ident, n, kind, dtype, init, label, default, fixed in ai:
        cfg = config_items(per_channel(n, label, "USINT", default),
                           per_channel(n, "Filter", "USINT", "4"),
                           [("Conversion Time", "UINT", "10")])
        m.append(analog_input(code, ident, n, kind, dtype, init, cfg, fixed))
    # Analog outputs.
    ao = [
        ("TMX-AO02V", 16385, 2, "Voltage +/-10V", "0102", "0", False),
        ("TMX-AO02I", 16386, 2, "Current 4-20mA", "0202", "1", False),
        ("TMX-AO04V", 16387, 4, "Voltage +/-10V", "0104", "0", False),
        ("TMX-AO04I", 16388, 4, "Current 4-20mA", "0204", "1", False),
        ("TMX-AO04U", 16389, 4, "Voltage/Current", "0304", "0", True),
        ("TMX-AO08V", 16390, 8, "Voltage 0-10V", "0108", "1", False),
    ]
    for code, ident, n, kind, init, default, fixed in ao:
        cfg = config_items(per_channel(n, "Output Range", "USINT", default),
                           per_channel(n, "Fault Mode", "USINT", "0"),
                           per_channel(n, "Fault Value", "INT", "0"))
        m.append(analog_output(code, ident, n, kind, init, cfg, fixed))
    # High speed counters.
    hsc = [
        ("TMX-HC02A", 20481, 2, "24V, 200kHz", "0102", False),
        ("TMX-HC02D", 20482, 2, "Differential, 1MHz", "0202", False),
        ("TMX-HC04A", 20483, 4, "24V, 200kHz", "0104", False),
        ("TMX-HC04D", 20484, 4, "Differential, 1MHz", "0204", False),
        ("TMX-HC02L", 20485, 2, "24V, 200kHz, Latch", "0302", True),
    ]
    for code, ident, n, kind, init, latch in hsc:
        cfg = config_items(per_channel(n, "Counter Mode", "USINT", "1"),
                           per_channel(n, "Input Filter", "USINT", "2"),
                           per_channel(n, "Preset Value", "DINT", "0"))
        m.append(counter(code, ident, n, kind, init, cfg, latch))
    # Specific modules: a serial gateway and a pulse width output.
    tx = [Entry(0x6000, 1, 16, "Status Word", "UINT"), Entry(0x6000, 2, 8, "Rx Length", "USINT"),
          pad(8)] + [Entry(0x6001, k + 1, 8, f"Rx Data {k}", "USINT") for k in range(16)]
    rx = [Entry(0x7000, 1, 16, "Control Word", "UINT"), Entry(0x7000, 2, 8, "Tx Length", "USINT"),
          pad(8)] + [Entry(0x7001, k + 1, 8, f"Tx Data {k}", "USINT") for k in range(16)]
    m.append(Module("TMX-RS485", 24577, "Specific", "Serial Communication, 1 Channel, RS485",
                    tx, rx, tx_name="Serial Inputs", rx_name="Serial Outputs", fixed=True,
                    init="0601", config=[("Baud Rate", "UDINT", "115200"), ("Data Bits", "USINT", "8"),
                                         ("Parity", "USINT", "0"), ("Stop Bits", "USINT", "1"),
                                         ("Frame Timeout", "UINT", "20")]))
    tx = bits_with_padding(0x6000, [f"PWM Channel {k} Active" for k in range(4)]
                           + [f"PWM Channel {k} Error" for k in range(4)])
    rx = []
    for k in range(4):
        rx += bits_with_padding(0x7000 + k, [f"PWM Channel {k} Enable"])
        rx.append(Entry(0x7000 + k, 2, 16, f"PWM Channel {k} Duty Cycle", "UINT"))
        rx.append(Entry(0x7000 + k, 3, 32, f"PWM Channel {k} Frequency", "UDINT"))
    m.append(Module("TMX-PWM04", 24578, "Specific", "Pulse Width Output, 4 Channels, 24V",
                    tx, rx, tx_name="PWM Status", rx_name="PWM Outputs", fixed=False,
                    init="0704", config=per_channel(4, "Output Mode", "USINT", "0")
                    + per_channel(4, "Default Frequency", "UDINT", "1000")))
    return m


def entry_element(e):
    if e.name is None:
        return E("Entry").add(E("Index", text="#x0000"), E("SubIndex", text="0"),
                              E("BitLen", text=str(e.bits)))
    return E("Entry").add(E("Index", [("DependOnSlot", "1")], f"#x{e.index:04x}"),
                          E("SubIndex", text=f"#x{e.sub:02x}"),
                          E("BitLen", text=str(e.bits)), name(e.name),
                          E("DataType", text=e.dtype))


def pdo_element(tag, sm, index, pdo_name, entries, fixed):
    attrs = [("Fixed", "true"), ("Mandatory", "0")] if fixed else [("Fixed", "0")]
    attrs.append(("Sm", sm))
    return E(tag, attrs).add(E("Index", [("DependOnSlot", "1")], index), name(pdo_name),
                             [entry_element(e) for e in entries])


def module_dictionary(mod):
    """The configuration object #x2000 with its data types."""
    used = sorted({t for _, t, _ in mod.config}, key=list(BASIC_TYPES).index)
    subs = [subitem(0, "SubIndex 000", "USINT", 8, 0, "ro")]
    offs = 16
    for k, (n, t, _) in enumerate(mod.config):
        bits = BASIC_TYPES[t]
        if bits >= 16 and offs % 16:
            offs += 16 - offs % 16
        subs.append(subitem(k + 1, n, t, bits, offs, "rw"))
        offs += bits
    if offs % 16:
        offs += 16 - offs % 16
    dt_name = "DT2000"
    types = E("DataTypes").add(
        [datatype(t, BASIC_TYPES[t]) for t in (["USINT"] + [u for u in used if u != "USINT"])],
        datatype(dt_name, offs, subitems=subs))
    info = info_subitems([("SubIndex 000", str(len(mod.config)))]
                         + [(n, d) for n, _, d in mod.config])
    objects = E("Objects").add(obj("#x2000", f"{mod.code} ConfigData", dt_name, offs, info,
                                   "rw", "o", depend_on_slot=True))
    return E("Profile").add(E("Dictionary").add(types, objects))


def module_element(mod, leading_blank=False):
    title = (" " + mod.title) if leading_blank else mod.title
    el = E("Module").add(
        E("Type", [("ModuleIdent", str(mod.ident)), ("ModuleClass", mod.cls),
                   ("ModulePdoGroup", "0")], mod.code),
        name(title))
    if mod.rx:
        el.add(pdo_element("RxPdo", "2", "#x1600", mod.rx_name, mod.rx, mod.fixed))
    el.add(pdo_element("TxPdo", "3", "#x1a00", mod.tx_name, mod.tx, mod.fixed))
    el.add(E("Mailbox").add(E("CoE").add(E("InitCmd").add(
        E("Transition", text="PS"),
        E("Index", [("DependOnSlot", "1")], "#x8000"),
        E("SubIndex", text="1"),
        E("Data", text=mod.init)))))
    if mod.config:
        el.add(module_dictionary(mod))
    return el


def esi_document():
    image = icon_hex()
    assert len(image) == 460
    modules = build_modules()
    assert len(modules) == 36
    assert len({m.ident for m in modules}) == 36
    assert sum(1 for m in modules if m.config) == 28

    sm = lambda text, attrs: E("Sm", attrs, text)
    device = E("Device", [("Physics", "YY")]).add(
        E("Type", [("ProductCode", "#x00000001"), ("RevisionNo", "#x00010001")], "KT-TALMOX-EC"),
        name("EtherCAT Coupler"),
        E("Info").add(
            E("StateMachine").add(E("Timeout").add(
                [E(t, text="10000") for t in ["PreopTimeout", "SafeopOpTimeout",
                                              "BackToInitTimeout", "BackToSafeopTimeout"]])),
            E("Mailbox").add(E("Timeout").add(
                E("RequestTimeout", text="10000"), E("ResponseTimeout", text="10000")))),
        E("GroupType", text=GROUP_TYPE),
        E("Profile").add(
            E("ChannelInfo").add(E("ProfileNo", text="5001"), E("AddInfo", text="0")),
            coupler_dictionary()),
        E("Fmmu", text="Outputs"), E("Fmmu", text="Inputs"), E("Fmmu", text="MBoxState"),
        sm("MBoxOut", [("MinSize", "34"), ("MaxSize", "192"), ("DefaultSize", "128"),
                       ("StartAddress", "#x1000"), ("ControlByte", "#x26"), ("Enable", "1")]),
        sm("MBoxIn", [("MinSize", "34"), ("MaxSize", "192"), ("DefaultSize", "128"),
                      ("StartAddress", "#x1080"), ("ControlByte", "#x22"), ("Enable", "1")]),
        sm("Outputs", [("StartAddress", "#x1100"), ("ControlByte", "#x64"), ("Enable", "1")]),
        sm("Inputs", [("StartAddress", "#x1880"), ("ControlByte", "#x20"), ("Enable", "1")]),
        E("Mailbox", [("DataLinkLayer", "true")]).add(
            E("CoE", [("SdoInfo", "true"), ("CompleteAccess", "true"), ("SegmentedSdo", "true")])),
        E("Slots", [("DownloadModuleIdentList", "true"), ("IdentifyModuleBy", "ModuleIdent"),
                    ("SlotIndexIncrement", "16"), ("SlotPdoIncrement", "1")]).add(
            E("Slot", [("MinInstances", "0"), ("MaxInstances", str(MAX_MODULES)),
                       ("SlotIndexIncrement", "16"), ("SlotPdoIncrement", "1"),
                       ("TreeView", "SLOT")]).add(
                name(SLOT_SERIES),
                [E("ModuleClass").add(E("Class", text=c), name(n)) for c, n in CLASSES])),
        E("ESC").add(E("Reg0400", text="2498"), E("Reg0410", text="10000"),
                     E("Reg0420", text="10000")),
        E("Eeprom").add(E("ByteSize", text="2048"), E("ConfigData", text="89008022020000000000")),
        E("ImageData16x14", text=image))

    # One module title was entered with a blank in front of it.
    odd = "TMX-AI04RT"
    root = E("EtherCATInfo", [("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"),
                              ("xsi:noNamespaceSchemaLocation", "EtherCATInfo.xsd"),
                              ("Version", "1.3")]).add(
        E("Vendor").add(E("Id", text="#x0000177a"), E("Name", text=ESI_VENDOR),
                        E("ImageData16x14", text=image)),
        E("Descriptions").add(
            E("Groups").add(E("Group", [("SortOrder", "0")]).add(
                E("Type", text=GROUP_TYPE), name("Terminal Coupler"),
                E("ImageData16x14", text=image))),
            E("Devices").add(device),
            E("Modules").add([module_element(m, m.code == odd) for m in modules])))
    prolog = [DECLARATION,
              "<!-- edited with XMLSpy v2013 rel. 2 sp2 (http://www.altova.com) "
              "by Keltran Technology Co., Ltd. -->"]
    return document_bytes(prolog, root, "\t", "/>", bom=False, final_line_end=True)


def main():
    outputs = [("KELTRA_GPIO_1.0.0.3.devdesc.xml", gpio_document()),
               ("KELTRA-TALMOX-EC_20260318.xml", esi_document())]
    for file_name, data in outputs:
        path = os.path.join(OUT_DIR, file_name)
        with open(path, "wb") as f:
            f.write(data)
        print(f"{path}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
