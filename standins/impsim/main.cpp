// impsim: an S-Net with IMP modules, served over the USB interface (a pty),
// the Ethernet interface (TCP) and the simulated PC card.
#include <algorithm>
#include <cstdio>

#include "ksp_cli.h"

#include "plant.h"
#include "sim.h"

int main(int argc, char** argv) {
  CLI::App app{
      "impsim: simulates S-Nets of IMP modules for the IMP driver.\n"
      "Serves the plant file's S-Nets over a pty registered as a COM port (USB interface),\n"
      "a TCP listener (Ethernet interface) and a Unix socket for libimpdrvr.so (PC card)."};
  std::string plant_file;
  impsim::Options options;
  // -1 means the option was not given; 0 is a real value meaning readings come at once, so it
  // cannot mark "unset".
  int measure_ms = -1;
  app.add_option("-p,--plant", plant_file, "plant file (JSON)")->required()->check(CLI::ExistingFile);
  app.add_option("-e,--ethernet", options.ethernet,
                 "serve the Ethernet interface on ADDRESS[:PORT] (port 1234 by default), e.g. 127.0.0.1");
  auto* socket_option = app.add_option("--card-socket", options.card_socket,
                                       "Unix socket for the simulated card library (default <root>/impsim.card, beside the run folder, which a service restart may remove); "
                                       "clients find it in KSP_IMPSIM_CARD");
  // --card-folder and --card-socket exclude each other, so giving both fails the parse and exits 2
  // through cli_parse.
  app.add_option("--card-folder", options.card_folder,
                 "serve the card in this folder of cards, one simulator per card (made for the group only); "
                 "clients find the folder in KSP_IMPSIM_CARD")
      ->excludes(socket_option);
  std::string card_address;
  app.add_option("--card", card_address, "the card's I/O address, e.g. 0xD000 (default: the plant file's)");
  app.add_option("-c,--control", options.control_socket,
                 "control socket: signals, faults and the command log (see docs/impsim.md)");
  app.add_option("-l,--log", options.log_file, "append every command the modules receive to this file");
  app.add_option("--keep", options.kept_entries,
                 "commands and Ethernet frames kept in memory for the control socket (the newest; default 100000)")
      ->check(CLI::Range(1, 10000000));
  app.add_flag("--pace", options.pace, "send USB replies at the line rate of 230400 baud 8E1");
  app.add_option("--measure-ms", measure_ms, "measurement time per trigger for every module (0: at once)");
  ksp::cli_setup(app, "KSP_REGISTRY, KSP_INSTANCE, KSP_RUN (default card socket), KSP_DEV (COM port links)");
  // cli_parse gives -1 to go on, 0 after --help or --version, and 2 on a usage error.
  if (int code = ksp::cli_parse(app, argc, argv); code >= 0) return code;

  impsim::PlantConfig plant;
  // A plant file that exists but will not load is a runtime failure (exit 1), not a usage error.
  try {
    plant = impsim::load_plant(plant_file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impsim: %s\n", e.what());
    return 1;
  }
  if (!card_address.empty()) {
    // --card changes the address of the first S-Net marked as served on the card; any later card
    // S-Nets keep their own.
    auto card = std::find_if(plant.snets.begin(), plant.snets.end(), [](const auto& s) { return s.card; });
    if (card == plant.snets.end()) {
      std::fprintf(stderr, "impsim: --card: the plant serves no S-Net on the card\n");
      return 1;
    }
    if (!impsim::parse_card_address(card_address, &card->card_address)) {
      std::fprintf(stderr, "impsim: --card: %s is no card address (a 16-bit number such as 0xD400)\n",
                   card_address.c_str());
      return 2;
    }
  }
  // Without this override a module's own measure_ms wins over the plant default, so both are
  // overwritten to make --measure-ms apply everywhere.
  if (measure_ms >= 0) {
    plant.measure_ms = measure_ms;
    for (auto& s : plant.snets)
      for (auto& m : s.modules) m.measure_ms = measure_ms;
  }
  impsim::Simulator sim(plant, options);
  // run is reached only after start succeeds; a failed start exits 1.
  if (sim.start() != 0) return 1;
  return sim.run();
}
