-- Tavelle dissector: the radio datagrams ("TVLS", UDP) and the application stream ("TVLA", TCP)
-- as docs/protocol.md writes them down. Both default to port 9361 (preferences tvls.udp_port
-- and tvla.tcp_port). A datagram or message that the service would refuse is marked with an
-- expert item that quotes the service's own log text.
--
--   tshark -X lua_script:tools/wireshark/tavelle.lua -r capture.pcapng
--   tshark -X lua_script:tools/wireshark/tavelle.lua -o tvls.udp_port:20000 -i lo -f "port 20000"
--
-- or copy the file into ~/.local/lib/wireshark/plugins/ for Wireshark itself.

local DEFAULT_PORT = 9361

local opcode_names = {
    [1] = "Registration",
    [2] = "RegistrationAck",
    [3] = "Deregistration",
    [4] = "Discovery",
    [5] = "ExtendedRegistration",
}
local type_names = {
    [1] = "RadioStatus",
    [2] = "RediscoveryRequest",
    [3] = "NoOperation",
}
local availability_names = {
    [0] = "Deregistered",
    [1] = "Lost",
    [2] = "Unconfirmed",
    [3] = "Registered",
}
local registration_names = { [0] = "primary", [1] = "secondary" }

-- The text forms the service logs: the ESN as 16 upper-case hexadecimal digits, the SUID split
-- into WACN (20 bits), system (12 bits) and unit (24 bits).
local function esn_text(range)
    return range:bytes():tohex()
end

local function suid_text(range)
    local wacn = math.floor(range:range(0, 3):uint() / 16)
    local system = range:range(2, 2):uint() % 4096
    local unit = range:range(4, 3):uint()
    return string.format("{WACN: 0x%X, System: 0x%X, Unit: 0x%X}", wacn, system, unit)
end

local function is_zero(range)
    for i = 0, range:len() - 1 do
        if range:range(i, 1):uint() ~= 0 then
            return false
        end
    end
    return true
end

---------------------------------------------------------------------------------------------
-- Radio datagrams
---------------------------------------------------------------------------------------------

local tvls = Proto("tvls", "Tavelle Radio Registration")

local TVLS_HEADER = 16
local TVLS_MAX_PAYLOAD = 264
local TVLS_MAX_DATAGRAM = 280

local ls = {
    magic = ProtoField.string("tvls.magic", "Magic"),
    version = ProtoField.uint8("tvls.version", "Version", base.DEC),
    esn = ProtoField.bytes("tvls.esn", "ESN"),
    opcode = ProtoField.uint8("tvls.opcode", "Opcode", base.DEC, opcode_names),
    length = ProtoField.uint16("tvls.length", "Payload length", base.DEC),
    suid = ProtoField.bytes("tvls.suid", "SUID"),
    wacn = ProtoField.uint24("tvls.suid.wacn", "WACN", base.HEX, nil, 0xFFFFF0),
    system = ProtoField.uint16("tvls.suid.system", "System", base.HEX, nil, 0x0FFF),
    unit = ProtoField.uint24("tvls.suid.unit", "Unit", base.HEX),
    secondary = ProtoField.uint8("tvls.secondary", "Secondary", base.DEC),
    service_count = ProtoField.uint8("tvls.service_count", "Service count", base.DEC),
    services = ProtoField.bytes("tvls.services", "Services"),
    service = ProtoField.uint8("tvls.service", "Service", base.DEC),
    ack = ProtoField.uint8("tvls.ack", "Acknowledgement byte", base.DEC),
    registered_esn = ProtoField.string("tvls.registered_esn", "Registered as ESN"),
    extra = ProtoField.bytes("tvls.extra", "Extra bytes"),
}
tvls.fields = ls

local le = {
    short = ProtoExpert.new("tvls.short", "Shorter than the 16-byte header",
        expert.group.MALFORMED, expert.severity.ERROR),
    magic = ProtoExpert.new("tvls.bad_magic", "Magic is not \"TVLS\"",
        expert.group.MALFORMED, expert.severity.ERROR),
    version = ProtoExpert.new("tvls.bad_version", "Version is not 1, 2 or 3",
        expert.group.MALFORMED, expert.severity.ERROR),
    length_field = ProtoExpert.new("tvls.bad_length_field", "Length field above 264",
        expert.group.MALFORMED, expert.severity.ERROR),
    length_differs = ProtoExpert.new("tvls.length_differs",
        "Length field differs from the payload (the service goes by the payload)",
        expert.group.PROTOCOL, expert.severity.WARN),
    invalid_length = ProtoExpert.new("tvls.invalid_length", "Payload does not fit the opcode",
        expert.group.MALFORMED, expert.severity.ERROR),
    opcode_version = ProtoExpert.new("tvls.opcode_version", "Opcode not valid in this version",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown_opcode = ProtoExpert.new("tvls.unknown_opcode", "Unknown opcode",
        expert.group.MALFORMED, expert.severity.ERROR),
    oversize = ProtoExpert.new("tvls.oversize", "Longer than 280 bytes",
        expert.group.PROTOCOL, expert.severity.WARN),
    skipped_service = ProtoExpert.new("tvls.skipped_service",
        "Service codes other than 1, 2 and 3 (the service skips them)",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
tvls.experts = { le.short, le.magic, le.version, le.length_field, le.length_differs,
    le.invalid_length, le.opcode_version, le.unknown_opcode, le.oversize, le.skipped_service }

tvls.prefs.udp_port = Pref.uint("UDP port", DEFAULT_PORT, "The service's registration port")

-- The refusal texts, as the service logs them.
local REFUSED_1 = "TVLS Protocol error: invalid message received (1)"
local REFUSED_VERSION = "TVLS Protocol error: invalid opcode for protocol version"
local REFUSED_LENGTH = "Protocol error: invalid length"
local REFUSED_2 = "TVLS Protocol error: invalid message (2)"

local function refuse(pinfo, tree, item, expert_field, why, refusal)
    item:add_proto_expert_info(expert_field, why .. "; the service refuses it: " .. refusal)
    tree:append_text(" [refused]")
    pinfo.cols.info:append(" [refused]")
end

local function add_services(tree, tvb, offset, count, available)
    local shown = math.min(count, math.max(available, 0))
    if shown <= 0 then
        return
    end
    local list = tree:add(ls.services, tvb(offset, shown))
    local codes = {}
    local skipped = 0
    for i = 0, shown - 1 do
        local range = tvb(offset + i, 1)
        list:add(ls.service, range)
        local code = range:uint()
        codes[#codes + 1] = tostring(code)
        if code < 1 or code > 3 then
            skipped = skipped + 1
        end
    end
    list:set_text("Services: " .. table.concat(codes, ","))
    if skipped > 0 then
        list:add_proto_expert_info(le.skipped_service, string.format(
            "%d of %d service codes other than 1, 2 and 3 (the service skips them)", skipped,
            shown))
    end
end

local function add_suid(tree, field, wacn, system, unit, range)
    local item = tree:add(field, range)
    item:append_text(" " .. suid_text(range))
    item:add(wacn, range:range(0, 3))
    item:add(system, range:range(2, 2))
    item:add(unit, range:range(4, 3))
end

function tvls.dissector(tvb, pinfo, tree)
    local size = tvb:len()
    if size == 0 then
        return 0
    end
    pinfo.cols.protocol = "TVLS"
    local root = tree:add(tvls, tvb())

    if size < TVLS_HEADER then
        pinfo.cols.info = "Malformed TVLS datagram"
        refuse(pinfo, root, root, le.short, string.format("%d bytes", size), REFUSED_1)
        return size
    end
    -- The service reads at most 280 bytes of a datagram; the rest is lost in the read.
    if size > TVLS_MAX_DATAGRAM then
        root:add_proto_expert_info(le.oversize,
            string.format("%d bytes; the service reads only the first 280", size))
        size = TVLS_MAX_DATAGRAM
    end

    local magic_item = root:add(ls.magic, tvb(0, 4))
    local version_item = root:add(ls.version, tvb(4, 1))
    local esn_range = tvb(5, 8)
    local esn_item = root:add(ls.esn, esn_range)
    local opcode_item = root:add(ls.opcode, tvb(13, 1))
    local length_item = root:add_le(ls.length, tvb(14, 2))

    local version = tvb(4, 1):uint()
    local opcode = tvb(13, 1):uint()
    local length = tvb(14, 2):le_uint()
    local payload = size - TVLS_HEADER
    local name = opcode_names[opcode] or string.format("Opcode %d", opcode)
    root:append_text(string.format(", %s, version %d, ESN %s", name, version, esn_text(esn_range)))
    pinfo.cols.info = string.format("%s v%d ESN %s", name, version, esn_text(esn_range))

    if tvb(0, 4):string() ~= "TVLS" then
        refuse(pinfo, root, magic_item, le.magic, "Magic is not \"TVLS\"", REFUSED_1)
        return tvb:len()
    end
    if version < 1 or version > 3 then
        refuse(pinfo, root, version_item, le.version, string.format("Version %d", version), REFUSED_1)
        return tvb:len()
    end
    if length > TVLS_MAX_PAYLOAD then
        refuse(pinfo, root, length_item, le.length_field, string.format("Length field %d", length),
            REFUSED_1)
        return tvb:len()
    end
    if length ~= payload then
        length_item:add_proto_expert_info(le.length_differs,
            string.format("Length field %d, payload %d bytes; the service goes by the payload",
                length, payload))
    end

    -- The bytes the opcode's layout accounts for; any beyond are shown as extra.
    local used
    if opcode == 1 then
        if payload < 1 then
            refuse(pinfo, root, opcode_item, le.invalid_length, "No service count", REFUSED_LENGTH)
            return tvb:len()
        end
        local count = tvb(16, 1):uint()
        used = 17 + count
        root:add(ls.service_count, tvb(16, 1))
        add_services(root, tvb, 17, count, payload - 1)
        if payload ~= 1 + count then
            refuse(pinfo, root, opcode_item, le.invalid_length,
                string.format("%d payload bytes for %d services", payload, count), REFUSED_LENGTH)
        end
    elseif opcode == 5 then
        if version < 2 then
            refuse(pinfo, root, version_item, le.opcode_version, "ExtendedRegistration in version 1",
                REFUSED_VERSION)
            return tvb:len()
        end
        if payload < 9 then
            refuse(pinfo, root, opcode_item, le.invalid_length,
                string.format("%d payload bytes, at least 9 needed", payload), REFUSED_LENGTH)
            return tvb:len()
        end
        local suid_range = tvb(16, 7)
        add_suid(root, ls.suid, ls.wacn, ls.system, ls.unit, suid_range)
        local secondary_item = root:add(ls.secondary, tvb(23, 1))
        if version == 2 then
            secondary_item:append_text(" (ignored in version 2: primary registration)")
        elseif tvb(23, 1):uint() ~= 0 then
            secondary_item:append_text(" (secondary registration)")
            pinfo.cols.info:append(" secondary")
        else
            secondary_item:append_text(" (primary registration)")
        end
        local count = tvb(24, 1):uint()
        used = 25 + count
        root:add(ls.service_count, tvb(24, 1))
        add_services(root, tvb, 25, count, payload - 9)
        if payload ~= 9 + count then
            refuse(pinfo, root, opcode_item, le.invalid_length,
                string.format("%d payload bytes for %d services", payload, count), REFUSED_LENGTH)
        end
        if is_zero(esn_range) then
            -- A radio without an ESN of its own is known by 0xF1 and its SUID.
            local registered = "F1" .. suid_range:bytes():tohex()
            local item = root:add(ls.registered_esn, tvb(16, 7), registered)
            item:set_generated()
            pinfo.cols.info:append(" registers as " .. registered)
        end
    elseif opcode == 3 then
        used = TVLS_HEADER
        if is_zero(esn_range) then
            esn_item:append_text(" (all zero: whichever radio holds the sender's address)")
        end
        if payload ~= 0 then
            refuse(pinfo, root, opcode_item, le.invalid_length,
                string.format("Deregistration with %d payload bytes", payload), REFUSED_LENGTH)
        end
    elseif opcode == 2 then
        -- Sent by the service; a radio expects exactly one payload byte, 0.
        used = TVLS_HEADER + 1
        if payload >= 1 then
            root:add(ls.ack, tvb(16, 1))
        end
        if payload ~= 1 then
            opcode_item:add_proto_expert_info(le.invalid_length,
                string.format("RegistrationAck with %d payload bytes, 1 expected", payload))
        end
    elseif opcode == 4 then
        used = TVLS_HEADER
        if payload ~= 0 then
            opcode_item:add_proto_expert_info(le.invalid_length,
                string.format("Discovery with %d payload bytes, none expected", payload))
        end
    else
        refuse(pinfo, root, opcode_item, le.unknown_opcode, string.format("Opcode %d", opcode),
            REFUSED_2)
    end

    if used and size > used then
        root:add(ls.extra, tvb(used, size - used))
    end
    return tvb:len()
end

---------------------------------------------------------------------------------------------
-- Application stream
---------------------------------------------------------------------------------------------

local tvla = Proto("tvla", "Tavelle Application Stream")

local TVLA_HEADER = 8
local TVLA_MAX_PAYLOAD = 277
local TVLA_VERSION = 4

local la = {
    magic = ProtoField.string("tvla.magic", "Magic"),
    version = ProtoField.uint8("tvla.version", "Version", base.DEC),
    type = ProtoField.uint8("tvla.type", "Type", base.DEC, type_names),
    length = ProtoField.uint16("tvla.length", "Payload length", base.DEC),
    esn = ProtoField.bytes("tvla.esn", "ESN"),
    suid = ProtoField.bytes("tvla.suid", "SUID"),
    wacn = ProtoField.uint24("tvla.suid.wacn", "WACN", base.HEX, nil, 0xFFFFF0),
    system = ProtoField.uint16("tvla.suid.system", "System", base.HEX, nil, 0x0FFF),
    unit = ProtoField.uint24("tvla.suid.unit", "Unit", base.HEX),
    secondary = ProtoField.uint8("tvla.secondary", "Secondary", base.DEC, registration_names),
    address = ProtoField.ipv4("tvla.address", "Address"),
    availability = ProtoField.uint8("tvla.availability", "Availability", base.DEC,
        availability_names),
    count = ProtoField.uint8("tvla.count", "Service count", base.DEC),
    services = ProtoField.bytes("tvla.services", "Services"),
    service = ProtoField.uint8("tvla.service", "Service", base.DEC),
    payload = ProtoField.bytes("tvla.payload", "Payload"),
}
tvla.fields = la

local ae = {
    header = ProtoExpert.new("tvla.bad_header", "Header cannot be framed",
        expert.group.MALFORMED, expert.severity.ERROR),
    old_version = ProtoExpert.new("tvla.old_version", "Protocol version below 4",
        expert.group.MALFORMED, expert.severity.ERROR),
    payload_length = ProtoExpert.new("tvla.invalid_payload_length",
        "RediscoveryRequest without exactly 12 payload bytes",
        expert.group.MALFORMED, expert.severity.ERROR),
    invalid_type = ProtoExpert.new("tvla.invalid_type", "Type not valid in this direction",
        expert.group.MALFORMED, expert.severity.ERROR),
    count = ProtoExpert.new("tvla.count_mismatch", "Service count does not fit the length",
        expert.group.MALFORMED, expert.severity.ERROR),
}
tvla.experts = { ae.header, ae.old_version, ae.payload_length, ae.invalid_type, ae.count }

tvla.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "The service's application port")

-- A header the service cannot frame is taken as its 8 bytes alone, and what follows is read
-- as the next header; the dissector frames the stream the same way.
local function frameable(tvb, offset)
    return tvb(offset, 4):string() == "TVLA" and tvb(offset + 4, 1):uint() <= TVLA_VERSION
        and tvb(offset + 6, 2):le_uint() <= TVLA_MAX_PAYLOAD
end

local function tvla_pdu_length(tvb, pinfo, offset)
    if not frameable(tvb, offset) then
        return TVLA_HEADER
    end
    return TVLA_HEADER + tvb(offset + 6, 2):le_uint()
end

local function add_radio_status(root, tvb, length, info)
    if length < 22 then
        root:add_proto_expert_info(ae.count,
            string.format("RadioStatus with %d payload bytes, at least 22 needed", length))
        info[#info + 1] = "RadioStatus [invalid]"
        root:append_text(" [invalid]")
        return
    end
    local esn_range = tvb(8, 8)
    root:add(la.esn, esn_range)
    add_suid(root, la.suid, la.wacn, la.system, la.unit, tvb(16, 7))
    root:add(la.secondary, tvb(23, 1))
    local address_item = root:add_le(la.address, tvb(24, 4))
    if tvb(24, 4):le_uint() == 0 then
        address_item:append_text(" (none)")
    end
    root:add(la.availability, tvb(28, 1))
    local count = tvb(29, 1):uint()
    local count_item = root:add(la.count, tvb(29, 1))
    local available = length - 22
    local shown = math.min(count, available)
    if shown > 0 then
        local list = root:add(la.services, tvb(30, shown))
        local codes = {}
        for i = 0, shown - 1 do
            list:add(la.service, tvb(30 + i, 1))
            codes[#codes + 1] = tostring(tvb(30 + i, 1):uint())
        end
        list:set_text("Services: " .. table.concat(codes, ","))
    end
    local suffix = ""
    if count ~= available then
        count_item:add_proto_expert_info(ae.count,
            string.format("%d services in %d bytes", count, available))
        suffix = " [invalid]"
        root:append_text(suffix)
    end
    local availability = tvb(28, 1):uint()
    info[#info + 1] = string.format("RadioStatus %s %s %s%s", esn_text(esn_range),
        availability_names[availability] or tostring(availability),
        registration_names[tvb(23, 1):uint()] or "?", suffix)
end

local function tvla_pdu(tvb, pinfo, tree, info)
    local root = tree:add(tvla, tvb())
    local magic_item = root:add(la.magic, tvb(0, 4))
    local version_item = root:add(la.version, tvb(4, 1))
    local type_item = root:add(la.type, tvb(5, 1))
    local length_item = root:add_le(la.length, tvb(6, 2))
    local version = tvb(4, 1):uint()
    local msg_type = tvb(5, 1):uint()
    local length = tvb(6, 2):le_uint()
    local name = type_names[msg_type] or string.format("Type %d", msg_type)
    root:append_text(", " .. name)

    if not frameable(tvb, 0) then
        local why = tvb(0, 4):string() ~= "TVLA" and "Magic is not \"TVLA\""
            or version > TVLA_VERSION and string.format("Version %d", version)
            or string.format("Length %d above 277", length)
        local item = tvb(0, 4):string() ~= "TVLA" and magic_item
            or version > TVLA_VERSION and version_item or length_item
        item:add_proto_expert_info(ae.header, why
            .. "; the service takes these 8 bytes alone and logs"
            .. " \"TVLA Protocol error: invalid message (2)\"")
        info[#info + 1] = "Malformed header"
        root:append_text(" [malformed header]")
        return
    end
    info[#info + 1] = name
    if version < TVLA_VERSION then
        version_item:add_proto_expert_info(ae.old_version, string.format("Version %d; the "
            .. "service logs \"TVLA protocol version not supported.  Update connected "
            .. "applications\"", version))
        info[#info] = name .. " [version " .. version .. "]"
        root:append_text(" [version " .. version .. "]")
        if length > 0 then
            root:add(la.payload, tvb(8, length))
        end
        return
    end

    local from_service = pinfo.src_port == tvla.prefs.tcp_port
    if from_service then
        if msg_type == 1 then
            info[#info] = nil
            add_radio_status(root, tvb, length, info)
        else
            type_item:add_proto_expert_info(ae.invalid_type,
                string.format("The service sends only RadioStatus, not type %d", msg_type))
            info[#info] = name .. " [invalid]"
            root:append_text(" [invalid]")
            if length > 0 then
                root:add(la.payload, tvb(8, length))
            end
        end
        return
    end

    if msg_type == 2 then
        if length == 12 then
            local esn_range = tvb(8, 8)
            root:add(la.esn, esn_range)
            root:add_le(la.address, tvb(16, 4))
            info[#info] = string.format("RediscoveryRequest %s at %s", esn_text(esn_range),
                tostring(tvb(16, 4):le_ipv4()))
        else
            length_item:add_proto_expert_info(ae.payload_length, string.format("%d payload "
                .. "bytes; the service logs \"TVLA protocol error detected: invalid payload "
                .. "length\"", length))
            info[#info] = name .. " [invalid]"
            root:append_text(" [invalid]")
            if length > 0 then
                root:add(la.payload, tvb(8, length))
            end
        end
    elseif msg_type == 3 then
        if length > 0 then
            root:add(la.payload, tvb(8, length))
        end
    else
        type_item:add_proto_expert_info(ae.invalid_type, string.format("Type %d from an "
            .. "application; the service logs \"TVLA protocol error detected: invalid message "
            .. "(1)\"", msg_type))
        info[#info] = name .. " [invalid]"
        root:append_text(" [invalid]")
        if length > 0 then
            root:add(la.payload, tvb(8, length))
        end
    end
end

function tvla.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "TVLA"
    local info = {}
    local function dissect_one(pdu, pinfo2, tree2)
        tvla_pdu(pdu, pinfo2, tree2, info)
        pinfo2.cols.info = table.concat(info, ", ")
        return pdu:len()
    end
    return dissect_tcp_pdus(tvb, tree, TVLA_HEADER, tvla_pdu_length, dissect_one, true)
end

---------------------------------------------------------------------------------------------
-- Ports
---------------------------------------------------------------------------------------------

local udp_port, tcp_port

local function register_ports()
    local udp_table = DissectorTable.get("udp.port")
    local tcp_table = DissectorTable.get("tcp.port")
    if udp_port then
        udp_table:remove(udp_port, tvls)
    end
    if tcp_port then
        tcp_table:remove(tcp_port, tvla)
    end
    udp_port = tvls.prefs.udp_port
    tcp_port = tvla.prefs.tcp_port
    udp_table:add(udp_port, tvls)
    tcp_table:add(tcp_port, tvla)
end

function tvls.prefs_changed()
    register_ports()
end

function tvla.prefs_changed()
    register_ports()
end

register_ports()
