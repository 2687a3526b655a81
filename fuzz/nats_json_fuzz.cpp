// nats.json in the work directory, read for the NATS URL and the server's configuration.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "natsconf/natsconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzinput::ScratchDir dir;
  dir.Write(natsconf::kJsonFileName, fuzzinput::Text(data, size));
  const natsconf::NatsConfiguration config = natsconf::LoadNatsConfigIn(dir.path());
  // What it read is what nats.conf would be made of.
  (void)natsconf::IsSafeConfHost(config.Host);
  (void)natsconf::FormatNatsConf(config.Host, config.Port);
  return 0;
}
