#pragma once
// Address helpers used at start-up: the manager's HTTP base URL, the local
// manager's admin page, and a free port for the dashboard.
#include <string>

namespace morvalin::app {

// wsToHTTP turns the manager's WebSocket URL into its HTTP base: scheme, host
// and port only ("wss://h:1/ws/worker" gives "https://h:1").
std::string wsToHTTP(const std::string& url);

// localAdminURL gives the admin page of a manager on this machine, or "" for
// any other manager.
std::string localAdminURL(const std::string& url, const std::string& workerKey);

// selectDashboardAddr returns addr when it can be listened on, else a free
// port of 9876-9916 on the same host in random order, else addr unchanged.
std::string selectDashboardAddr(const std::string& addr);

}  // namespace morvalin::app
