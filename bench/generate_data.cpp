// Writes a deterministic folder of realistic Sage entry files for the
// benchmarks: nested client folders, LF and CR LF files, German booking
// texts, amounts with a decimal comma, some zero-padded months, and a few
// files that the converter must reject.
//
// Usage: generate_data OUT_DIR TOTAL_MIB FILES CLIENTS [mixed|interleaved] [SEED]
//   Every file belongs to one client and one year and holds lines of one to
//   three months; CLIENTS x 12 months x 1 year gives the groups. With
//   "mixed", every line has a client and a month of its own (an export of the
//   whole office), which spreads the lines over all groups. With
//   "interleaved", a file holds one to six months of its client, line by
//   line in turn, and booking texts of varied length (lines of about 60 to
//   200 bytes).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

namespace {

const char* const TEXTS[] = {
    "Miete B\xC3\xBCro",
    "B\xC3\xBC"
    "robedarf",
    "Kfz-Versicherung",
    "Telefon und Internet",
    "Umsatzerl\xC3\xB6se 19 %",
    "Wareneingang 7 %",
    "Reisekosten \xC3\x9C"
    "bernachtung",
    "Porto",
    "Bewirtung Gesch\xC3\xA4"
    "ftsfreunde",
    "L\xC3\xB6hne und Geh\xC3\xA4lter",
    "Zinsaufwand",
    "Geb\xC3\xBChren Geldverkehr",
    "Stra\xC3\x9F"
    "enreinigung",
    "Fortbildung M\xC3\xBCnchen",
    "Abschlag Stromkosten",
};
// A free-text note of varied length for the interleaved shape; ASCII, so
// that any prefix of it is valid UTF-8.
const char NOTE[] =
    ";Vermerk: Rechnung geprueft und freigegeben, Zahlung per Lastschrift zum Monatsende "
    "gemaess Vertrag";
const int ACCOUNTS[] = {1000, 1200, 1360, 1400, 1600, 1800, 3400, 4400, 4830, 6300, 6805, 8400};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: generate_data OUT_DIR TOTAL_MIB FILES CLIENTS [mixed] [SEED]\n";
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
  const int files = std::atoi(argv[3]);
  const int clients = std::atoi(argv[4]);
  const bool mixed = argc > 5 && std::string(argv[5]) == "mixed";
  const bool interleaved = argc > 5 && std::string(argv[5]) == "interleaved";
  const int seed_arg = mixed || interleaved ? 6 : 5;
  std::mt19937_64 rng(argc > seed_arg ? std::strtoull(argv[seed_arg], nullptr, 10) : 42);
  const std::uint64_t per_file = total / std::uint64_t(files);

  std::string text;
  char line[512];
  for (int f = 0; f < files; ++f) {
    const int client = 10000 + int(rng() % std::uint64_t(clients)) * 7;
    const int year = 2024;
    const int first_month = 1 + int(rng() % 12);
    const int months = interleaved ? 1 + int(rng() % 6) : 1 + int(rng() % 3);
    int turn = 0;
    const bool crlf = f % 2 == 1;
    const std::filesystem::path dir = out / ("Mandant_" + std::to_string(client)) /
                                      std::to_string(year) / ("Lauf_" + std::to_string(f % 7));
    std::filesystem::create_directories(dir);
    text.clear();
    // One file in 500 is an export of another kind and is rejected.
    if (f % 500 == 499) text += "Konto;Bezeichnung;Saldo\r\n";
    while (text.size() < per_file) {
      // Some clients' exports pad the month to two digits.
      const int month = mixed ? 1 + int(rng() % 12)
                        : interleaved
                            ? (first_month + turn++ % months - 1) % 12 + 1
                            : (first_month + int(rng() % std::uint64_t(months)) - 1) % 12 + 1;
      const int line_client = mixed ? 10000 + int(rng() % std::uint64_t(clients)) * 7 : client;
      const bool line_padded = line_client % 3 == 0;
      const int day = 1 + int(rng() % 28);
      char monat[4];
      std::snprintf(monat, sizeof monat, line_padded ? "%02d" : "%d", month);
      // Mandantennummer;Monat;Jahr;Belegdatum;Konto;Gegenkonto;Betrag;S/H;
      // Steuerschlüssel;Kostenstelle;Belegnummer;Buchungstext;Währung;Buchungsnummer
      const int n = std::snprintf(
          line, sizeof line,
          "%d;%s;%d;%02d.%02d.%d;%d;%d;%llu,%02llu;%c;%d;KST-%03d;RE-%d-%06llu;%s "
          "%02d/%d;EUR;%08llu%.*s%s",
          line_client, monat, year, day, month, year, ACCOUNTS[rng() % 12], ACCOUNTS[rng() % 12],
          static_cast<unsigned long long>(rng() % 25000),
          static_cast<unsigned long long>(rng() % 100), rng() % 2 != 0 ? 'S' : 'H', int(rng() % 10),
          int(rng() % 120), year, static_cast<unsigned long long>(rng() % 1000000),
          TEXTS[rng() % (sizeof TEXTS / sizeof *TEXTS)], month, year,
          static_cast<unsigned long long>(rng() % 100000000), interleaved ? int(rng() % 90) : 0,
          NOTE, crlf ? "\r\n" : "\n");
      text.append(line, std::size_t(n));
    }
    std::ofstream file(dir / ("buchungen_" + std::to_string(f) + ".txt"), std::ios::binary);
    file.write(text.data(), std::streamsize(text.size()));
    if (!file) {
      std::cerr << "cannot write into " << dir << "\n";
      return 1;
    }
  }
  return 0;
}
