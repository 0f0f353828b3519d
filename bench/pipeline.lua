-- Pipelined load: every write carries DEPTH requests (script argument, default 16) in one buffer.
-- wrk counts the requests in the buffer and waits for that many responses before writing again.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "wrk_report.lua")

local batch

function init(args)
  local depth = tonumber(args[1]) or 16
  local parts = {}
  for i = 1, depth do
    parts[i] = wrk.format(nil, "/")
  end
  batch = table.concat(parts)
end

function request()
  return batch
end
