-- wrk: PowerDNS's remote-backend calls for www.example.com as PowerDNS mixes them, SOA and ANY
-- alternating (bench/dns_bench.sh, bench/nginx_compare.sh).
local soa = '{"method": "lookup", "parameters": {"local": "0.0.0.0", "qname": "www.example.com.", "qtype": "SOA", "real-remote": "0.0.0.0/0", "remote": "0.0.0.0", "zone-id": -1}}'
local any = '{"method": "lookup", "parameters": {"local": "127.0.0.1", "qname": "www.example.com.", "qtype": "ANY", "real-remote": "127.0.0.1/32", "remote": "127.0.0.1", "zone-id": -1}}'
local n = 0
request = function()
  n = n + 1
  local body = (n % 2 == 0) and any or soa
  return wrk.format("POST", "/dns", {["Content-Type"] = "application/json"}, body)
end
