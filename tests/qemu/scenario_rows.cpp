// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "scenario_rows.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace rows {
namespace {

using Words = std::map<std::string, std::string>;

const std::set<std::string> kKeys = {
    "namespaces", "prerequisite", "exclusion",     "passthru",   "security", "sata-ports", "pretag",
    "listener",   "test",         "cycles",        "child-nsid", "limit",    "driver",     "breach",
    "loader",     "arch",         "walk-fails-at", "storm",      "unload",   "reload",     "storm-period"};

[[noreturn]] void Bad(const std::string& Where, const std::string& What) {
  throw std::runtime_error(Where + ": " + What);
}

uint32_t Number(const std::string& Where, const std::string& Text) {
  size_t Used = 0;
  unsigned long Value = 0;
  try {
    Value = std::stoul(Text, &Used, 0);
  } catch (const std::exception&) {
    Used = 0;
  }
  if (Used == 0 || Used != Text.size() || Value > UINT32_MAX) Bad(Where, "not a number: " + Text);
  return static_cast<uint32_t>(Value);
}

std::vector<uint32_t> Numbers(const std::string& Where, const std::string& Text) {
  std::vector<uint32_t> Out;
  if (Text == "none") return Out;
  std::stringstream In(Text);
  for (std::string Item; std::getline(In, Item, ',');) Out.push_back(Number(Where, Item));
  return Out;
}

bool Flag(const std::string& Where, const std::string& Text) {
  if (Text != "yes" && Text != "no") Bad(Where, "want yes or no, not " + Text);
  return Text == "yes";
}

std::string OneOf(const std::string& Where, const std::string& Text, const std::set<std::string>& Allowed) {
  if (Allowed.count(Text) == 0) Bad(Where, "unknown value " + Text);
  return Text;
}

ScenarioRow MakeRow(const std::string& Where, const std::string& Name, Words W) {
  for (const std::string& Key : kKeys) {
    if (W.count(Key) == 0) Bad(Where, "no value for " + Key);
  }
  const std::set<std::string> Services = {"accept", "refuse", "absent"};
  ScenarioRow Row;
  Row.Name = Name;
  Row.Namespaces = Numbers(Where, W["namespaces"]);
  Row.Prerequisite = Flag(Where, W["prerequisite"]);
  Row.Exclusion = Flag(Where, W["exclusion"]);
  Row.PassThru = OneOf(Where, W["passthru"], Services);
  Row.Security = OneOf(Where, W["security"], Services);
  Row.SataPorts = Numbers(Where, W["sata-ports"]);
  Row.PreTag = Flag(Where, W["pretag"]);
  Row.Listener = OneOf(Where, W["listener"], {"none", "count", "disconnect"});
  Row.Test = OneOf(Where, W["test"],
                   {"publish", "cycle", "child", "conform", "exit-status", "tool", "storm", "unload", "strand"});
  Row.Cycles = Number(Where, W["cycles"]);
  Row.ChildNsid = Number(Where, W["child-nsid"]);
  Row.Driver = Flag(Where, W["driver"]);
  Row.Breach = OneOf(Where, W["breach"], {"none", "keep-claim", "no-claim"});
  Row.Loader =
      OneOf(Where, W["loader"], {"shell", "driver-options", "driver-options-reconnect", "firmware", "firmware-driver"});
  Row.Arch = OneOf(Where, W["arch"], {"x64", "aarch64"});
  Row.WalkFailsAt = Number(Where, W["walk-fails-at"]);
  Row.Storm = OneOf(Where, W["storm"], {"none", "disconnect", "connect", "both"});
  Row.StormPeriod = Number(Where, W["storm-period"]);
  Row.Unload = OneOf(Where, W["unload"], {"none", "passthru", "security"});
  Row.Reload = Flag(Where, W["reload"]);
  // A storm, an unload or a stranded child is judged for records the shell
  // connected, with no listener and no failing walk.
  bool PeerRow = Row.Test == "storm" || Row.Test == "unload" || Row.Test == "strand";
  if (PeerRow && (Row.Loader != "shell" || Row.Listener != "none" || Row.WalkFailsAt != 0 || Row.Breach != "none")) {
    Bad(Where, "test=" + Row.Test + " needs loader=shell, listener=none, breach=none and walk-fails-at=0");
  }
  if ((Row.Test == "storm") != (Row.Storm != "none") || (Row.Test == "storm" && Row.Cycles < 1)) {
    Bad(Where, "test=storm needs storm= other than none and cycles=1 or more, and storm= needs test=storm");
  }
  if ((Row.Test == "unload") != (Row.Unload != "none") || (Row.Reload && Row.Test != "unload")) {
    Bad(Where, "test=unload needs unload= other than none, and unload= and reload=yes need test=unload");
  }
  const std::string& Unloaded = Row.Unload == "passthru" ? Row.PassThru : Row.Security;
  if (Row.Unload != "none" && Unloaded != "accept") {
    Bad(Where, "unload=" + Row.Unload + " needs " + Row.Unload + "=accept");
  }
  if (Row.Test == "strand" && Row.ChildNsid < 1) Bad(Where, "test=strand needs child-nsid=1 or more");
  // A failed Start is judged for the pass-thru service's records, connected
  // from the shell, in the publish sequence.
  if (Row.WalkFailsAt != 0 && (Row.Test != "publish" || Row.Listener != "none" || Row.Loader != "shell" ||
                               Row.PassThru != "accept" || Row.Security != "absent" || Row.PreTag || !Row.Driver)) {
    Bad(Where,
        "walk-fails-at needs test=publish, listener=none, loader=shell, passthru=accept, security=absent, "
        "pretag=no and driver=yes");
  }
  // test=tool judges the debug console against the screen and OVMF's names.
  if (Row.Arch == "aarch64" && Row.Test == "tool") Bad(Where, "arch=aarch64 needs a test other than tool");
  // From Driver#### options or the firmware's volume the publish sequence is
  // judged; the SATA and exclusion stand-ins act on the controllers there are
  // when they are loaded, and the boot manager (the DXE dispatcher) starts
  // them before any is connected.
  if (Row.Loader != "shell" &&
      (Row.Test != "publish" || Row.Listener != "none" || !Row.SataPorts.empty() || Row.Exclusion)) {
    Bad(Where, "loader=" + Row.Loader + " needs test=publish, listener=none, sata-ports=none and exclusion=no");
  }
  // An image the DXE dispatcher starts has no load options: the services in
  // the volume keep their defaults.
  if (Row.Loader == "firmware" && (Row.PreTag || Row.PassThru == "refuse" || Row.Security == "refuse")) {
    Bad(Where, "loader=firmware needs pretag=no and no service that refuses");
  }
  // Only the exit-status invocations are judged without the driver, and only
  // the conformance check is judged against services that break the contract.
  if (!Row.Driver && Row.Test != "exit-status") Bad(Where, "driver=no needs test=exit-status");
  if (Row.Breach != "none" && Row.Test != "conform") Bad(Where, "breach=" + Row.Breach + " needs test=conform");
  // The listener's lines are judged in the publish sequence only; a
  // disconnect from the first tag is judged for the pass-thru service's
  // first record, tagged by the driver alone.
  if (Row.Listener != "none" && Row.Test != "publish") Bad(Where, "listener=" + Row.Listener + " needs test=publish");
  if (Row.Listener == "disconnect" && (Row.PassThru != "accept" || Row.PreTag)) {
    Bad(Where, "listener=disconnect needs passthru=accept and pretag=no");
  }
  return Row;
}

}  // namespace

std::vector<ScenarioRow> ReadScenarioRows(const std::string& Path) {
  std::ifstream File(Path);
  if (!File) throw std::runtime_error("cannot read " + Path);
  std::vector<ScenarioRow> Rows;
  Words Defaults;
  bool HaveDefaults = false;
  size_t LineNumber = 0;
  for (std::string Line; std::getline(File, Line);) {
    std::string Where = Path + ":" + std::to_string(++LineNumber);
    std::stringstream In(Line.substr(0, Line.find('#')));
    std::string Name;
    if (!(In >> Name)) continue;
    Words W = Defaults;
    for (std::string Word; In >> Word;) {
      size_t Equals = Word.find('=');
      if (Equals == std::string::npos || kKeys.count(Word.substr(0, Equals)) == 0) Bad(Where, "bad word " + Word);
      W[Word.substr(0, Equals)] = Word.substr(Equals + 1);
    }
    if (Name == "defaults") {
      Defaults = W;
      HaveDefaults = true;
      continue;
    }
    if (!HaveDefaults) Bad(Where, "a row before the defaults line");
    for (const ScenarioRow& Earlier : Rows) {
      if (Earlier.Name == Name) Bad(Where, "row " + Name + " twice");
    }
    Rows.push_back(MakeRow(Where, Name, W));
  }
  return Rows;
}

std::string SerialFor(const std::string& RowName) {
  // CRC-32 as zlib computes it: reflected polynomial 0xEDB88320, all ones in
  // and out.
  uint32_t Crc = 0xFFFFFFFF;
  for (unsigned char Byte : RowName) {
    Crc ^= Byte;
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  char Text[16];
  std::snprintf(Text, sizeof(Text), "NVQ-%08X", ~Crc);
  return Text;
}

}  // namespace rows
