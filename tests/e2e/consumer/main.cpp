#include <iostream>

#include "amazon_rufus/domain/exceptions/errors.hpp"
#include "amazon_rufus/services/browser/browser_attach_service.hpp"
#include "cdp/client.hpp"

int main() {
  automation::register_client_factory(cdp::client_factory());
  amazon_rufus::services::BrowserAttachService service;
  int port = service._resolve_cdp_port("http://127.0.0.1:9333");
  amazon_rufus::domain::SeedRequestRecord record;
  record.asin = "B0CONSUMER";
  std::cout << "port " << port << " " << record.to_json().at("asin").as_string().c_str()
            << (automation::registered_client_factory() ? " client" : " no-client") << "\n";
  return port == 9333 ? 0 : 1;
}
