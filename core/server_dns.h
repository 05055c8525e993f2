#pragma once

// 0 when servername is an address or resolves (server_address set), -1
// otherwise (offline mode switched on).
int check_server_dns(bool interactive);
