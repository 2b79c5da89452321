// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware scenario table (scenarios.rows) as the host suite reads it.
// scenarios.py reads the same file for the QEMU suite; both take a row's
// keys from the defaults line unless the row sets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rows {

struct ScenarioRow {
  std::string Name;
  std::vector<uint32_t> Namespaces;  // attached namespace IDs
  bool Prerequisite = true;
  bool Exclusion = false;
  std::string PassThru;  // accept | refuse | absent
  std::string Security;  // accept | refuse | absent
  std::vector<uint32_t> SataPorts;
  bool PreTag = false;   // the accepting service tags the record itself while registering it
  std::string Listener;  // none | count | disconnect
  std::string Test;      // publish | cycle | child | conform | exit-status | tool | storm | unload | strand
  uint32_t Cycles = 0;
  uint32_t ChildNsid = 0;
  bool Driver = true;        // the record driver is loaded
  std::string Breach;        // none | keep-claim | no-claim: the accepting services' claim-marker breach
  std::string Loader;        // shell | driver-options[-reconnect] | firmware[-driver]: who loads the images
  std::string Arch;          // x64 | aarch64: the firmware the QEMU suite boots
  uint32_t WalkFailsAt = 0;  // GetNextNamespace fails where it would yield this ID (0: never)
  std::string Storm;         // none | disconnect | connect | both: what TimerStorm.efi's ticks do
  uint32_t StormPeriod = 0;  // 100 ns units from one tick's work to the next (0: the stand-in's default)
  std::string Unload;        // none | passthru | security: the service image unloaded between two connects
  bool Reload = false;       // the unloaded service is loaded again before the second connect
};

// Every row of the file, in file order; throws std::runtime_error naming the
// line of anything it cannot read.
std::vector<ScenarioRow> ReadScenarioRows(const std::string& Path);

// The controller's serial number for a row, as the QEMU suite gives it to
// `-device nvme,serial=`: "NVQ-" and the CRC-32 of the row name in hex.
std::string SerialFor(const std::string& RowName);

}  // namespace rows
