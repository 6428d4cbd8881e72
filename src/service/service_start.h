// Starting the local profile service and waiting until it is ready.
#ifndef KESTRUNE_SERVICE_SERVICE_START_H_
#define KESTRUNE_SERVICE_SERVICE_START_H_

#include <chrono>

#include "launcher/context.h"
#include "launcher/engine.h"
#include "launcher/save_tree.h"

namespace kestrune {

inline constexpr std::chrono::milliseconds kReadinessDeadline{25000};

struct ServiceStart {
  const Environment& env;  // the start-up snapshot, handed on unchanged
  const EngineLocation& engine;
  const SaveTree& save;
  const ServiceFiles& files;
  int port;
  std::chrono::milliseconds deadline = kReadinessDeadline;
};

// Starts the service, waits until it answers as this save's service and
// writes "service-process.json"; otherwise stops it and fails.
void startService(const ServiceStart& start);

}  // namespace kestrune

#endif  // KESTRUNE_SERVICE_SERVICE_START_H_
