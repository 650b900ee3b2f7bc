#include "automation/automation.hpp"

#include <mutex>

namespace automation {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

ClientFactory& registry() {
  static ClientFactory factory;
  return factory;
}

}  // namespace

void register_client_factory(ClientFactory factory) {
  std::lock_guard lock(registry_mutex());
  registry() = std::move(factory);
}

ClientFactory registered_client_factory() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

}  // namespace automation
