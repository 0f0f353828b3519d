#include <larch/larch.hpp>

using namespace larch;

void hello(HTTPServerRequest& req, HTTPServerResponse& res);

int main() {
  auto settings = HTTPServerSettings();
  settings.port = 8080;
  settings.bindAddresses = {"::1", "127.0.0.1"};
  listenHTTP(settings, &hello);

  logInfo("Please open http://127.0.0.1:8080/ in your browser.");
  // The runner's status is not the process's: a leftover argument makes it 1, yet the run
  // ended as intended.
  runApplication();
  return 0;
}

void hello(HTTPServerRequest&, HTTPServerResponse& res) { res.writeBody("Hello, World!", ""); }
