/*
 * Serves "Hello, World!" on port 8080 of the IPv6 and IPv4 loopback addresses: `listenHTTP` takes
 * the handler, then `runApplication` blocks until the loop ends.
 */
#include <larch/larch.hpp>

using namespace larch;

void hello(HTTPServerRequest& req, HTTPServerResponse& res);

int main() {
  auto settings = HTTPServerSettings();
  settings.port = 8080;
  settings.bindAddresses = {"::1", "127.0.0.1"};
  listenHTTP(settings, &hello);

  logInfo("Please open http://127.0.0.1:8080/ in your browser.");
  return runApplication();
}

void hello(HTTPServerRequest&, HTTPServerResponse& res) { res.writeBody("Hello, World!", ""); }
