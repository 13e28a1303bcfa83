-- An input-filter script for the lua run mode: replays a classic pcap file (either byte order, micro- or
-- nanosecond stamps), the file named by the run's arguments or else the example capture beside this script.
--   VELTOR_RUN_MODE=lua scripts/main-job.sh scripts/example/feed.lua
local file, little, nano, link

local function u32(s, i)
  local a, b, c, d = s:byte(i, i + 3)
  if little then return a + b * 256 + c * 65536 + d * 16777216 end
  return d + c * 256 + b * 65536 + a * 16777216
end

local function open_capture()
  local path = T.args
  if path == nil or path == "" then
    local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
    path = here .. "example.pcap"
  end
  file = assert(io.open(path, "rb"))
  local header = assert(file:read(24), "no pcap header in " .. path)
  local magic = header:sub(1, 4)
  little = magic == "\212\195\178\161" or magic == "\077\060\178\161"
  nano = magic == "\077\060\178\161" or magic == "\161\178\060\077"
  link = u32(header, 21)
end

VeltorPlugin = {
  id = { name = "pcap feed", description = "replays a classic pcap file", author = "veltor" },
  inputfilter = {
    step = function(packet, engine)
      if not file then open_capture() end
      local record = file:read(16)
      if not record or #record < 16 then
        file:close()
        return false
      end
      local fraction = u32(record, 5)
      if nano then fraction = math.floor(fraction / 1000) end
      packet:set_packet(u32(record, 1), fraction, link, file:read(u32(record, 9)))
      return true
    end,
  },
}
