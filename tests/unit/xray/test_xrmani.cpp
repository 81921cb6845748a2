// Reflection files (the reader and WRITe REFLection), the STAR table, GENErate and EXPAnd, through the XRAY statement.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/xsymm.hpp"
#include "services/heap_array.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "xray/database/xobjects.hpp"
#include "xray/database/xparse.hpp"
#include "xray/database/xray.hpp"
#include "xray/reflections/xreduce.hpp"
#include "xray/reflections/xreflstar.hpp"
#include "xray/reflections/xrmani.hpp"
#include "xray/database/xtarg.hpp"

namespace {

using namespace zeb;
using cd = std::complex<double>;

void start() {
  test::zeb_fresh_start();
  test::Silence quiet;
  test::zeb_run("set abort=normal message=normal end\nxray reset end\nxray a=20 b=30 c=40 end");
}

std::string run(const std::string& text) {
  const test::ZebRun r = test::zeb_run(text);
  EXPECT_FALSE(r.aborted) << r.out;
  return r.out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

cd fobs(std::size_t j) { return xobjects().SFOBJPTR(1).comp()[j]; }
// A real column's value, 0 while the column has no storage.
double real_at(std::int64_t obj, std::size_t j) {
  std::span<double> r = xobjects().SFOBJPTR(obj).real();
  return r.empty() ? 0.0 : r[j];
}

constexpr const char* kDecl =
    "declare name=fobs domain=reci type=comp end\n declare name=sigma domain=reci type=real end\n"
    " declare name=test domain=reci type=inte end\n";

TEST(ReflReader, RecordsAndItems) {
  struct Case {
    const char* before;   // a statement of its own before
    const char* records;  // inside REFLection, after the declarations
    std::int64_t nrefl;
    cd f;
    double sigma;
  };
  const Case cases[] = {
      // FOBS without a phase: phase 0, and the next item is read
      {"", "index 1 0 0 fobs 10.5 sigma 2", 1, {10.5, 0.0}, 2.0},
      {"", "index 1 0 0 fobs=10.5 -45.0", 1, std::polar(10.5, -45.0 * 0.017453292519943334), 0.0},
      // a new index given twice in one statement is appended twice
      {"", "index 1 0 0 fobs 3 90 sigma 1 index 1 0 0 fobs 4", 2, {4.0, 0.0}, 0.0},
      // a reflection read again keeps what its record does not name; FOBS
      // without a phase gets 0 whatever it had
      {"index 1 0 0 fobs 3 90 sigma 1", "index 1 0 0 fobs 4", 1, {4.0, 0.0}, 1.0},
  };
  for (const Case& c : cases) {
    start();
    run(std::string("xray ") + kDecl + " reflection " + c.before + " end\n reflection " + c.records + " end end");
    ASSERT_EQ(ixcryst().NREFL, c.nrefl) << c.records;
    const std::size_t j = static_cast<std::size_t>(c.nrefl - 1);
    EXPECT_NEAR(std::abs(fobs(j) - c.f), 0.0, 1e-12) << c.records;
    EXPECT_EQ(real_at(2, j), c.sigma) << c.records;
  }
  // A phase with a plus sign is no number: handed back, and it names no object.
  start();
  std::string out = run(std::string("set abort=off end xray ") + kDecl +
                        " reflection index 1 0 0 fobs 10 +45 index 2 0 0 fobs 1 end end set abort=normal end");
  EXPECT_TRUE(has(out, " %XRRR-err: unknown reciprocal space object: +45\n")) << out;
  EXPECT_EQ(ixcryst().NREFL, 1);
  // Another complex object takes the next word as its phase: a damaged
  // record, which stops the run; under ABORT=OFF it is dropped.
  start();
  const std::string fcalc = std::string("xray ") + kDecl +
                            " declare name=fcalc domain=reci type=comp end reflection index 1 0 0 fcalc 10 sigma end end";
  EXPECT_TRUE(test::zeb_run(fcalc).aborted);
  EXPECT_EQ(ixcryst().NREFL, 0);
  start();
  out = run("set abort=off end " + fcalc + " set abort=normal end");
  EXPECT_TRUE(has(out, "-ERR: real number expected")) << out;
  EXPECT_EQ(ixcryst().NREFL, 0);  // the damaged record is dropped
}

// Lines of plain words are read at once; lines with a mark go word by word.
// The same records both ways (a comment added to every line) give the same
// data, the same reports and the same file written.
TEST(ReflReader, PlainLinesReadAsWordByWord) {
  const char* cases[] = {
      "index 1 2 3 fobs 10 20 sigma 1 test 4",
      "INDE 1 2 3 FOBS = 10 = 20 SIGMA= 1 TEST =4",
      "index 1 2 3 fobs 10 sigma 2\nindex 2 2 3 fobs 5\n",
      "index 1 2 3 fobs 10\n 45 sigma 2",                  // the phase on the next line
      "index 1 2 3 fobs 10 20\n   sigma 2 test 3",         // a continuation line
      "index 1 2\n 3 fobs 1 2",                            // the indices on two lines
      "index 1 2 3 fobs 5 1e2 sigma 1.5E-1 fcalc 3 4",
      "index 1 0 0 fobs 1 2 index 2 0 0 fobs 3 4 sigma 1 index 1 0 0 sigma 5",
      "index 1 0 0 fobs 10 +45 index 2 0 0 fobs 1",        // +45 names no object
      "index 1 2 3 fobs 1x 20 sigma 2 index 2 0 0 fobs 1",  // no number: damaged
      "index 1 2 3 foo 1 index 2 0 0 fobs 1",               // no object
      "index 1 2 99999999 fobs 1 0 index 2 0 0 fobs 1",     // an index out of range
      "index 1 0 0 fcalc 10 sigma 3 index 2 0 0 fobs 1",    // a phase that is no number
      "index 1 2 3 test 1.5 index 2 0 0 fobs 1",
      "index 1 2 3 fobs 10 20 sigma\n",                    // the value past the record's line
      "index -1 -2 -3 fobs 7 8 index 1 2 3 sigma 9",
      "index 1 2 3 fobs 1=2",  // the reader goes on at the "=" right after a value
  };
  auto lines_with = [](const std::string& text, const std::string& tail) {
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out += " " + l + tail + "\n";
    return out;
  };
  auto reports = [](const std::string& out) {
    std::string kept;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
      if (l.find("rr") != std::string::npos || l.find("RR") != std::string::npos || l.find("XRRR2") != std::string::npos)
        kept += l + "\n";
    return kept;
  };
  for (const char* c : cases) {
    std::string text = "index 5 5 5 fobs 1 2\n";  // kept where a damaged record ends the file
    for (const char* p = c; *p != 0; ++p) text += (p[0] == '\\' && p[1] == 'n') ? (++p, '\n') : *p;
    std::string files[2], logs[2];
    for (int marked = 0; marked < 2; ++marked) {
      start();
      const std::string file = test::fixture_temp_name(".hkl");
      const std::string records = test::fixture_temp_name(".hkl");
      std::ofstream(records) << lines_with(text, marked ? " {word by word}" : "");
      const test::ZebRun r = test::zeb_run(
          std::string("set abort=off echo=off end xray ") + kDecl +
          " declare name=fcalc domain=reci type=comp end\n reflection @" + records +
          " end write reflection output=" + file + " end end set abort=normal end");
      EXPECT_FALSE(r.aborted) << r.out;
      logs[marked] = reports(r.out);
      files[marked] = slurp(file);
    }
    EXPECT_EQ(logs[0], logs[1]) << c;
    EXPECT_EQ(files[0], files[1]) << c;
    EXPECT_NE(files[0].find(" INDE"), std::string::npos) << c << "\n" << logs[0];
  }
}

TEST(ReflReader, LiteralIndicesAndTheCube) {
  start();
  run(std::string("xray ") + kDecl + " reflection index 1 1 1 fobs 1 0 end ? end");
  // (5, 0, 0) lies outside the cube of the data held: appended twice; (1, 1, 1) found.
  const std::string out = run("xray reflection index 5 0 0 fobs 2 0 index 5 0 0 fobs 3 0 index 1 1 1 sigma 4 end end");
  EXPECT_TRUE(has(out, " REFLection: data will be merged with existing data.\n")) << out;
  EXPECT_TRUE(has(out, " XRRR2:        2 new h,k,l indices have been added.\n")) << out;
  ASSERT_EQ(ixcryst().NREFL, 3);
  EXPECT_EQ(xobjects().SFOBJPTR(2).real()[0], 4.0);
  EXPECT_EQ(fobs(0), cd(1, 0));
  // Only a symmetry or Friedel relation: appended, merged by the reduction.
  run("xray reflection index -1 -1 -1 sigma 5 end ? end");
  EXPECT_EQ(ixcryst().NREFL, 2);
  // A column named first in a later statement is 0 for the others.
  run("xray reflection index 1 1 1 test 7 end end");
  const HklLookup find = refl_lookup(refl_set());
  ASSERT_EQ(ixcryst().NREFL, 2);
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[static_cast<std::size_t>(find.get(1, 1, 1) - 1)], 7);
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[static_cast<std::size_t>(find.get(5, 0, 0) - 1)], 0);
}

TEST(ReflReader, CapacityAndReset) {
  start();
  std::string out = run("xray reflection nreflections=100 end end");
  EXPECT_FALSE(has(out, "increasing space")) << out;
  EXPECT_EQ(ixcryst().REFLCAP, 200);
  out = run("xray reflection nreflections=50000 end end");
  EXPECT_TRUE(has(out, " XRAY: increasing space allocation for up to   50000 reflections.\n")) << out;
  EXPECT_EQ(ixcryst().REFLCAP, 50000);
  std::string records = std::string("xray ") + kDecl + " reflection reset\n";
  for (int i = 0; i < 201; ++i) records += " index " + std::to_string(i) + " 1 2 test 1\n";
  out = run(records + " end end");
  EXPECT_TRUE(has(out, " XRRR: all existing reciprocal data will be scratched.\n")) << out;
  EXPECT_EQ(ixcryst().REFLCAP, 10200);
  EXPECT_EQ(ixcryst().NREFL, 201);
}

TEST(ReflReader, MessagesAndModes) {
  start();
  // ANOMalous=FALSe on Friedel-merged data: nothing; TRUE with no data: flags only.
  std::string out = run("xray reflection anomalous=false end end");
  EXPECT_FALSE(has(out, "XPARSE")) << out;
  ixcryst().RHOMASK = HeapArray<std::int64_t>(4);
  lxcryst().REDUCEPEND = false;
  out = run("xray reflection anomalous=true end end");
  EXPECT_FALSE(has(out, "expanding")) << out;
  EXPECT_TRUE(has(out, " XRMAPR: symmetry or unitcell changed. Real space obj. deleted.\n")) << out;
  EXPECT_FALSE(lxcryst().HERMFLAG);
  // With data: the mates are added, and at level 0 only the count line goes.
  start();
  out = run(std::string("set message=off end xray ") + kDecl +
            " reflection index 1 2 3 fobs 1 0 end reflection anomalous=true reset end end set message=normal end");
  EXPECT_TRUE(has(out, " REFLection: data will be merged with existing data.\n")) << out;
  EXPECT_TRUE(has(out, " XPARSE: expanding data set (h,k,l)->{(h,k,l),(-h,-k,-l)}\n")) << out;
  EXPECT_TRUE(has(out, " XRRR: all existing reciprocal data will be scratched.\n")) << out;
  EXPECT_FALSE(has(out, "XRRR2")) << out;
  // No room for maps inside a reflection file; a type declared again is refused.
  start();
  out = run("set abort=off end xray reflection declare name=m domain=real end\n"
            " declare name=fobs domain=reci type=comp end declare name=fobs domain=reci type=real end end end"
            " set abort=normal end");
  EXPECT_TRUE(has(out, " %XDECLARE error encountered: exceeded XRHOMX parameter --> recompile program\n")) << out;
  EXPECT_TRUE(has(out, " %XDECLARE-ERR: Object FOBS already exists -- cannot be re-declared.\n")) << out;
  EXPECT_EQ(xobjects().NRHOOBJ, 0);
}

// A file written, then read into its own data: the declarations and the
// group are the data's own and nothing is appended.
TEST(ReflWriter, ReadBackIntoItsOwnData) {
  start();
  const std::string file = test::fixture_temp_name(".hkl");
  run(std::string("xray symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)\n") + kDecl +
      " declare name=pa domain=reci type=real end declare name=pb domain=reci type=real end\n"
      " declare name=pc domain=reci type=real end declare name=pd domain=reci type=real end\n"
      " group type=hl object=pa object=pb object=pc object=pd end\n"
      " reflection index 1 2 3 fobs 5 30 pa 1 pb 2 pc 3 pd 4 index -1 2 -3 sigma 1 index 2 0 0 test 1 end\n"
      " write reflection output=" + file + " end end");
  const std::int64_t n = ixcryst().NREFL;
  const std::string out = run("xray reflection @" + file + " end write reflection output=" + file + " end end");
  EXPECT_TRUE(has(out, " XRRR2:        0 new h,k,l indices have been added.\n")) << out;
  EXPECT_FALSE(has(out, "ERR")) << out;
  EXPECT_EQ(ixcryst().NREFL, n);
  EXPECT_EQ(slurp(file), slurp(file + "_1"));
  EXPECT_TRUE(has(slurp(file), " GROUp  TYPE=HL  \n     OBJEct=PA                  \n")) << slurp(file);
}

TEST(ReflWriter, RecordLayout) {
  start();
  const std::string file = test::fixture_temp_name(".hkl");
  run(std::string("xray ") + kDecl +
      " declare name=abcdefghijklmnopqrst domain=reci type=comp end\n"
      " reflection\n"
      "  index 1 0 0 fobs 12.5 -90 sigma 1 test 1\n"
      "  index 2 0 0 fobs 0 0 sigma 0 test 0 abcdefghijklmnopqrst 200000 10\n"
      "  index 3 0 0 fobs 100000 0 sigma -99999.9996 test 12345678901\n"
      "  index 4 0 0 fobs 250000 180 sigma 123000 test -5\n"
      "  index 123456 0 0 fobs 1 0\n"
      " end\n"
      " write reflection output=" + file + " end end");
  const std::string text = slurp(file);
  const char* want =
      " NREFlection=         5\n"
      " ANOMalous=FALSe { equiv. to HERMitian=TRUE}\n"
      " DECLare NAME=FOBS                   DOMAin=RECIprocal   TYPE=COMP END\n"
      " DECLare NAME=SIGMA                  DOMAin=RECIprocal   TYPE=REAL END\n"
      " DECLare NAME=TEST                   DOMAin=RECIprocal   TYPE=INTE END\n"
      " DECLare NAME=ABCDEFGHIJKLMNOPQRST   DOMAin=RECIprocal   TYPE=COMP END\n"
      " INDE     1    0    0 FOBS=    12.500   270.000 SIGMA=     1.000 TEST=         1\n"
      "                   ABCDEFGHIJKLMNOPQRST=     0.000     0.000\n"
      " INDE     2    0    0 FOBS=     0.000     0.000 SIGMA=     0.000 TEST=         0\n"
      "                   ABCDEFGHIJKLMNOPQRST=    0.200000E+06    0.100000E+02\n"
      // a field too narrow for its value is widened; an item that would
      // pass column 80 starts a continuation line
      " INDE     3    0    0 FOBS=100000.000     0.000 SIGMA=-100000.000\n"
      "                   TEST=12345678901 ABCDEFGHIJKLMNOPQRST=     0.000     0.000\n"
      " INDE     4    0    0 FOBS=    0.250000E+06    0.180000E+03\n"
      "                   SIGMA=    0.123000E+06 TEST=        -5\n"
      "                   ABCDEFGHIJKLMNOPQRST=     0.000     0.000\n"
      " INDE 123456    0    0 FOBS=     1.000     0.000 SIGMA=     0.000\n"
      "                   TEST=         0 ABCDEFGHIJKLMNOPQRST=     0.000     0.000\n";
  EXPECT_EQ(text, want);
  // Widened fields read back as they were written.
  const std::string again = test::fixture_temp_name(".hkl");
  run("xray reflection reset end reflection @" + file + " end write reflection output=" + again + " end end");
  EXPECT_EQ(slurp(again), text);
}

TEST(ReflWriter, ObjectsGroupsAndRefusals) {
  start();
  // Nothing assigned, no name: nothing written, no file.
  const std::string none = test::fixture_temp_name(".hkl");
  run(std::string("xray ") + kDecl + " write reflection output=" + none + " end end");
  EXPECT_FALSE(std::ifstream(none).good());
  // No reflections: the head of the file only.
  run("xray reflection index 1 0 0 sigma 1 end end");
  ixcryst().NREFL = 0;
  std::string out = run("xray write reflection end end");
  EXPECT_TRUE(has(out, " NREFlection=         0\n ANOMalous=FALSe { equiv. to HERMitian=TRUE}\n"
                       " DECLare NAME=SIGMA                  DOMAin=RECIprocal   TYPE=REAL END\n")) << out;
  EXPECT_FALSE(has(out, "INDE")) << out;
  // The refusals go on under ABORT=OFF.
  start();
  out = run(std::string("set abort=off end xray ") + kDecl +
            " declare name=pa domain=reci type=real end declare name=pb domain=reci type=real end\n"
            " declare name=pc domain=reci type=real end declare name=pd domain=reci type=real end\n"
            " group type=hl object=pa object=pb object=pc object=pd end\n"
            " reflection index 1 0 0 fobs 1 0 pa 1 pb 1 pc 1 pd 1 end\n"
            " write reflection test end\n"
            " write reflection pb fobs fobs fobs fobs fobs fobs fobs fobs end\n"
            " write reflection fobs star label=x object=h end end\n"
            " write reflection selection=( amplitude(fobs) > 1 ) end\n"
            "end set abort=normal end");
  EXPECT_TRUE(has(out, " %XRWRIT-ERR: reciprocal space object TEST undefined.\n"
                       " %XRWRIT error encountered:  object undefined.\n")) << out;
  EXPECT_TRUE(has(out, " %XRWRIT error encountered: Exceeded number of objects to be written.\n")) << out;
  // The text is made before it is written: the reports come first.
  EXPECT_TRUE(has(out, " %XWRITE-ERR: must write whole group for object PA                  \n"
                       " %XWRITE error encountered: specify all objects of group.\n")) << out;
  EXPECT_TRUE(has(out, " %XWRITE-ERR: must write whole group for object PD                  \n")) << out;
  EXPECT_TRUE(has(out, " GROUp  TYPE=HL  \n     OBJEct=PB                  \n END\n")) << out;
  EXPECT_TRUE(has(out, " %XRWRIT error encountered: STAR and non-STAR output cannot be mixed.\n")) << out;
  EXPECT_TRUE(has(out, " Total of         0 structure factor elements were selected.\n")) << out;
  // A file name beyond 132 characters is refused, not cut to another name.
  const std::string longname = std::string(140, 'r') + ".hkl";
  out = run("set abort=off end xray write reflection output=" + longname + " fobs end end set abort=normal end");
  EXPECT_TRUE(has(out, "-ERR: file name longer than 132 characters")) << out;
  EXPECT_TRUE(has(out, " %ASSFIL-ERR: no file name given\n")) << out;
  EXPECT_FALSE(has(out, "INDE")) << out;
  EXPECT_FALSE(std::ifstream(longname.substr(0, 132)).good());
  // With a selection: the count of the last one given.
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  int calls = 0;
  h.xfsele = [&](std::span<std::int64_t> flags) {
    skip_group();
    ++calls;
    for (std::size_t j = 0; j < flags.size(); ++j) flags[j] = calls == 2 && j == 0 ? 1 : 0;
    return SelectionRead{true};
  };
  out = run("xray write reflection selection=( x ) selection=( y ) fobs end end");
  h = saved;
  EXPECT_TRUE(has(out, " NREFlection=         1\n")) << out;
}

TEST(StarTable, NumbersAndFields) {
  struct Real {
    double v;
    const char* text;
  };
  const Real reals[] = {{0.0, "0"},          {1e-10, "0.100000E-09"}, {0.05, "0.500000E-01"},
                        {0.1, "0.100000"},   {123456.4, "123456."},  {999999.7, "0.100000E+07"},
                        {-2.5, "-2.50000"},  {5.0, "5.00000"},        {3.14159265358979, "3.14159"}};
  for (const Real& r : reals) EXPECT_EQ(star_real(r.v), r.text) << r.v;
  struct Field {
    const char* in;
    const char* out;
  };
  const Field fields[] = {{"WORK", "WORK"},        {"work set", "'work set'"}, {"", "''"},
                          {"_x", "'_x'"},          {"#1", "'#1'"},            {"$a", "'$a'"},
                          {"'q", "\"'q\""},        {"\"q", "'\"q'"},          {"[a]", "'[a]'"},
                          {";a", "';a'"},          {"LOOP_", "'LOOP_'"},      {"data_x", "'data_x'"},
                          {"Save_1", "'Save_1'"},  {"global_", "'global_'"},  {"stop_", "'stop_'"},
                          {"a_b", "a_b"},          {"it's", "it's"},          {"don' t", "\"don' t\""}};
  for (const Field& f : fields) EXPECT_EQ(star_field(f.in), f.out) << f.in;
}

TEST(StarTable, ColumnsAndLayout) {
  start();
  const std::string file = test::fixture_temp_name(".cif");
  std::string out = run(std::string("set abort=off end xray ") + kDecl +
                        " reflection index 1 2 3 fobs 5 90 sigma 0.05 test 1 index 2 0 0 sigma 999999.7 test 0\n"
                        " index 3 0 0 fobs 2 0 test 4 end\n"
                        " write reflection output=" + file + "\n"
                        "  star label=\"_refln.index_h\" object=h end star label=\"_refln.index_k\" object=k end\n"
                        "  star label=\"_refln.index_l\" object=l end star end\n"
                        "  star label=\"_refln.F\" object=fobs value=ampl end\n"
                        "  star label=\"_refln.phase\" object=fobs value=phas end\n"
                        "  star label=\"_refln.sigma\" object=sigma value=real end\n"
                        "  star label=\"_refln.flag\" object=test translate 1 string=\"work set\" 0 = free end end\n"
                        "  star object=fobs end star label=x end star label=y object=h end\n"
                        " end end set abort=normal end");
  EXPECT_EQ(slurp(file),
            " loop_\n _refln.index_h\n _refln.index_k\n _refln.index_l\n _refln.F\n _refln.phase\n"
            " _refln.sigma\n _refln.flag\n Y\n"
            " 1 2 3 5.00000 1.57080 0.500000E-01 'work set' 1\n"
            " 2 0 0 0 0.100000E-09 0.100000E+07 FREE 2\n"
            " 3 0 0 2.00000 0.100000E-09 0 4 3\n");
  EXPECT_TRUE(has(out, " %STAR error encountered: value type specified for non-complex object.\n")) << out;
  EXPECT_TRUE(has(out, " %STAR error encountered: label not specified.\n")) << out;
  EXPECT_TRUE(has(out, " %STAR error encountered: object not specified.\n")) << out;
  // An object never set; ten columns of 12-character fields: six fill 78
  // columns, four go on the next line.
  start();
  std::string words = std::string("set abort=off end xray ") + kDecl + " declare name=fcalc domain=reci type=comp end\n" +
                      " reflection index 1 2 3 sigma 1.23456e12 end\n write reflection output=" + file + "\n" +
                      "  star label=a object=fcalc end\n";
  for (int c = 0; c < 10; ++c) words += "  star label=c" + std::to_string(c) + " object=sigma end\n";
  out = run(words + " end end set abort=normal end");
  EXPECT_TRUE(has(out, " %STAR error encountered: object not set.\n")) << out;
  const std::string field = " 0.123456E+13";
  std::string row;
  for (int c = 0; c < 10; ++c) row += field + (c == 5 || c == 9 ? "\n" : "");
  EXPECT_TRUE(has(slurp(file), " C9\n" + row)) << slurp(file);
  // Codes of a real object are dropped; the column stays.
  out = run("set abort=off end xray write reflection output=" + file +
            " star label=b object=sigma translate 1 x end end end end set abort=normal end");
  EXPECT_TRUE(has(out, " %STAR error encountered: translate only possible for integer objects.\n")) << out;
  EXPECT_EQ(slurp(file), " loop_\n B\n 0.123456E+13\n");
  // No reflection selected: the file is empty.
  XrayHooks& h = xray_hooks();
  const XrayHooks saved = h;
  h.xfsele = [](std::span<std::int64_t> flags) {
    skip_group();
    for (std::int64_t& f : flags) f = 0;
    return SelectionRead{true};
  };
  run("xray write reflection output=" + file + " selection=( none ) star label=h object=h end end end");
  h = saved;
  EXPECT_EQ(slurp(file), "");
}

TEST(Generate, ShellsAndRepeats) {
  start();
  run(std::string("xray symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)\n") + kDecl + " reflection index 1 0 0 test 5 end end");
  // The present reflection lies outside the shell and stays.
  std::string out = run("xray generate 5 2 end");
  EXPECT_TRUE(has(out, " XGENER: existing reflections will be conserved\n"
                       "         appending new reflections to produce\n"
                       "         a full set for the specified resolution range\n")) << out;
  const std::int64_t n = ixcryst().NREFL;
  EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[0], 5);
  EXPECT_EQ(ixcryst().HKLPTR[0][0], 1);
  out = run("xray generate 2 5 end");
  EXPECT_TRUE(has(out, " XGENE2:        0 new reflections have been generated.\n")) << out;
  EXPECT_EQ(ixcryst().NREFL, n);
  // No absent (0, k, 0) with odd k was generated; the new ones hold 0.
  const ReflSet s = refl_set();
  for (std::size_t j = 1; j < s.size(); ++j) {
    EXPECT_FALSE(s.h[j] == 0 && s.l[j] == 0 && s.k[j] % 2 != 0);
    EXPECT_EQ(xobjects().SFOBJPTR(3).inte()[j], 0);
    EXPECT_EQ(s.test[j], 1);
  }
  // From infinity: the origin is generated; an empty set gets the two-line opening.
  start();
  out = run("xray generate infinity 10 end");
  EXPECT_TRUE(has(out, " XGENER: generating reflections to produce a full set\n"
                       "         for the specified resolution range.\n")) << out;
  bool origin = false;
  const ReflSet t = refl_set();
  for (std::size_t j = 0; j < t.size(); ++j) origin = origin || (t.h[j] == 0 && t.k[j] == 0 && t.l[j] == 0);
  EXPECT_TRUE(origin);
  // A cell without a volume is refused.
  start();
  out = run("set abort=off end xray alpha=10 beta=10 gamma=170 generate 10 2 end set abort=normal end");
  EXPECT_TRUE(has(out, " %XGENER error encountered: the unit cell has no volume")) << out;
  EXPECT_EQ(ixcryst().NREFL, 0);
}

TEST(Expand, ImagesAndTheirPhases) {
  start();
  run(std::string("xray symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)\n") + kDecl +
      " reflection index 1 2 3 fobs 1 30 index 1 1 3 fobs 1 30 end ? end");
  {
    test::Silence quiet;
    xexpan();
  }
  ASSERT_EQ(ixcryst().NREFL, 4);
  const ReflSet s = refl_set();
  EXPECT_EQ((Hkl{s.h[2], s.k[2], s.l[2]}), (Hkl{-1, 2, -3}));
  EXPECT_NEAR(std::arg(fobs(2)) / 0.017453292519943334, 30.0, 1e-9);
  EXPECT_EQ((Hkl{s.h[3], s.k[3], s.l[3]}), (Hkl{-1, 1, -3}));
  EXPECT_NEAR(std::arg(fobs(3)) / 0.017453292519943334, -150.0, 1e-9);
  // Through XRAY: P1 afterwards, a second EXPAnd adds nothing; an empty set adds nothing.
  start();
  run(std::string("xray symmetry=(x,y,z) symmetry=(-x,y+1/2,-z)\n") + kDecl + " reflection index 1 2 3 fobs 1 30 end end");
  ixcryst().RHOMASK = HeapArray<std::int64_t>(4);
  std::string out = run("xray expand expand end");
  EXPECT_TRUE(has(out, " XEXPA2:        1 new reflections have been generated.\n")) << out;
  EXPECT_TRUE(has(out, " XEXPA2:        0 new reflections have been generated.\n")) << out;
  EXPECT_TRUE(has(out, " XRMAPR: symmetry or unitcell changed. Real space obj. deleted.\n")) << out;
  EXPECT_EQ(ixcryst().NSYMOP, 1);
  start();
  out = run("xray symmetry=(x,y,z) symmetry=(-x,y+1/2,-z) expand end");
  EXPECT_FALSE(has(out, "XEXPA2")) << out;
  EXPECT_TRUE(has(out, " XRAY: data expanded and symmetry reset to P1.\n")) << out;
  EXPECT_EQ(ixcryst().NSYMOP, 1);
}

}  // namespace
