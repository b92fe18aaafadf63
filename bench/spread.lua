-- wrk: each request from another address of 10.0.0.0/8, named to the server
-- through its trusted proxy, so that per-address limits stay out of a figure;
-- with LINK_COOKIES naming a file of cookies, one a line, each request takes
-- the next, so that no viewer session's request budget enters it either.
local cookies = {}
local file = os.getenv("LINK_COOKIES")
if file then
  for line in io.lines(file) do cookies[#cookies + 1] = line end
end
local n = 0
request = function()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", n % 250, math.floor(n / 250) % 250, math.floor(n / 62500) % 250)
  if #cookies > 0 then wrk.headers["Cookie"] = cookies[n % #cookies + 1] end
  return wrk.format()
end
