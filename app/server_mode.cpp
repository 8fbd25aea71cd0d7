#include <csignal>
#include <cstdio>
#include <iostream>

#include "app/console.h"
#include "app/modes.h"
#include "app/plugin_list.h"
#include "bridge/bridge.h"
#include "platform/text.h"

namespace brellow {

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) { g_stop = 1; }

// The secure addresses, what to check them by, and where devices get the authority.
void printSecureSide(const Bridge::ConsoleInfo& info, const std::string& port) {
  if (!info.secure) {
    std::cout << "  Secure:  off\n";
    return;
  }
  const std::string check = std::string(info.ownAuthority ? "certificate authority" : "certificate") +
                            " SHA-256 " + info.fingerprint;
  std::vector<std::string> hosts = {"127.0.0.1"};
  hosts.insert(hosts.end(), info.lanAddresses.begin(), info.lanAddresses.end());
  for (const std::string& host : hosts)
    std::cout << "  Secure:  wss://" << host << ":" << port << "  (" << check << ")\n";
  for (const std::string& host : hosts)
    std::cout << "  Secure page: https://" << host << ":" << port << "/\n";
  if (info.ownAuthority)
    for (const std::string& host : info.lanAddresses)
      std::cout << "  Trust this bridge on a device: http://" << host << ":" << port
                << "/ca.crt (iPad, iPhone: /ca.mobileconfig)\n";
  for (const std::string& line : info.tlsMade) std::cout << printable(line) << "\n";
}

}  // namespace

int runServerMode(const BridgeOptions& options) {
  auto bridge = std::make_unique<Bridge>(options);
  // Lines the bridge shows while it runs, whole lines at a time (one stdio call each).
  bridge->setConsole([](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  });
  std::string error;
  if (!bridge->start(error)) {
    std::cerr << "Failed to start the bridge: " << printable(error) << "\n";
    return 1;
  }

  // Clients may already be pairing or rescanning: the figures are taken together.
  const Bridge::ConsoleInfo info = bridge->consoleInfo();
  const std::vector<std::string>& addresses = info.lanAddresses;
  const std::string port = std::to_string(info.port);
  std::cout << "Listening on port " << port << " (all interfaces)\n";
  std::cout << "  PC:      ws://127.0.0.1:" << port << "\n";
  for (const std::string& address : addresses)
    std::cout << "  LAN:     ws://" << address << ":" << port << "   (tablet on the same WiFi)\n";
  if (addresses.empty())
    std::cout << "  (no LAN address found \xE2\x80\x94 check the WiFi connection)\n";
  std::cout << "  Web page: http://127.0.0.1:" << port << "/\n";
  for (const std::string& address : addresses)
    std::cout << "  Web page: http://" << address << ":" << port << "/\n";
  printSecureSide(info, port);
  std::cout << "Pairing code (shown on this PC only): " << info.pairingCode << "\n";
  std::cout << "Paired devices: " << info.pairedDevices << "\n";
  std::cout << "Plugins found: " << info.plugins->size() << "\n";
  printPlugins(std::cout, *info.plugins);
  // Ctrl+C stops the bridge cleanly from the moment the prompt says so (before, the default
  // action ends the program).
  installStopHandler(onSignal);
  std::cout << "Press Ctrl+C to stop.\n";
  std::cout.flush();

  // Enter on the console: a new pairing code (pairing opens again after wrong codes closed it).
  while (waitForStopOrEnter(g_stop)) bridge->newPairingCode();

  std::cout << "\nStopping the bridge.\n";
  std::cout.flush();
  bridge->stop();
  bridge.reset();
  return 0;
}

}  // namespace brellow
