-- wrk: each request from another address of 10.0.0.0/8, named to the server
-- through its trusted proxy, so that per-address limits stay out of a figure.
local n = 0
request = function()
  n = n + 1
  wrk.headers["X-Forwarded-For"] = string.format("10.%d.%d.%d", n % 250, math.floor(n / 250) % 250, math.floor(n / 62500) % 250)
  return wrk.format()
end
