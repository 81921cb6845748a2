// The XT1D statement: paramagnetic relaxation rates of atom pairs turned into distance restraints in the NOE statement's ASSIgn syntax.
#pragma once

// Usual usage (scripts):
//   XT1D
//     KINPut rates.dat 64 rates_noe.tbl          distance (K / R)^(1/6) + 1
//     STRUcture model.pdb rates.dat rates_noe.tbl  K from the largest R d^6 of the model
//   END
//   NOE @rates_noe.tbl END
// A data line holds "KT1", the residue number and name of each atom (columns
// 5-8, 10-13, 15-18, 20-23) and R (columns 25-30, two implied decimals).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zeb {

// One data line: residue numbers, atom names as they stand, R.
struct T1Datum {
  std::int64_t res1 = 0, res2 = 0;
  std::string name1, name2;
  double r = 0.0;
};
// The fields of a data line; empty when a field cannot be converted.
std::optional<T1Datum> read_t1_line(std::string_view line);
// A real field of implied decimals (Fw.d input): "150" with d = 2 is 1.50.
std::optional<double> read_implied_real(std::string_view field, int decimals);
// The ASSIgn line of a datum with its distance (Fw.d, widened when too wide).
std::string t1_assign_line(const T1Datum& d, double distance, int w, int decimals);

void xt1dist();
// KINPut's work: distances (K / R)^(1/6) + 1.
void kt1typecalc(const std::string& input, double k, const std::string& output);
// STRUcture's work: K from the coordinates of a PDB file.
void kt1pdb(const std::string& input, const std::string& pdb, const std::string& output);

}  // namespace zeb
