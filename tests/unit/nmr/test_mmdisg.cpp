// Distance geometry in process: the bounds store and file, the statement and its seam to the embedding,
// covalent, restraint and rigid-group bounds, the exclusion list and van der Waals bounds, and smoothing.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dg_fixture.hpp"
#include "energy/cstran.hpp"
#include "energy/nbonds.hpp"
#include "energy/pig.hpp"
#include "interpreter/define.hpp"
#include "model/parmio.hpp"
#include "nmr/distgeom/mmdisg.hpp"
#include "nmr/distgeom/mmdisg_embed.hpp"
#include "nmr/noe/noe.hpp"
#include "services/constants.hpp"
#include "services/machine_f.hpp"
#include "services/state.hpp"
#include "services/vfynum.hpp"
#include "store/coord.hpp"
#include "store/energy_terms.hpp"
#include "store/mtf.hpp"
#include "unit/common/shared_state.hpp"
#include "unit/common/silence.hpp"
#include "unit/common/zeb_fixture.hpp"
#include "unit/model/parm_fixture.hpp"

namespace zeb::test {
namespace {

// Stands for "no upper bound". The bounds are stored in single precision, yet exact comparison
// with this value works: 1e10 is 1024 * 9765625, and the odd factor fits into the 24 bits of a
// float.
constexpr double kNo = 1e10;

std::string root() { return std::string(ZEB_TEST_DATA) + "/../.."; }

// The peptide with its hydrogens from the force field, reference = main coordinates.
std::string pept_script() {
  // Messages are off while the peptide is built and back to normal at the end, because the tests
  // look for output lines. The reference set is filled from the main one, so refe=coor and the
  // pseudoatom corrections have known positions.
  const std::string ff = root() + "/data/forcefield", pdb = root() + "/data/proteins/pept.pdb";
  return "set echo=off message=off end\n"
         "topology @" + ff + "/amber99sb-ildn.top end\n"
         "parameter @" + ff + "/amber99sb-ildn.par end\n"
         "segment chain @" + ff + "/amber99sb-ildn-chain.inp coordinates @" + pdb + " end end\n"
         "coordinates @" + pdb + "\n"
         "do (refx = x) (all) do (refy = y) (all) do (refz = z) (all)\n"
         "set message=normal end\n";
}

// State carries over from one call to the next: flags, stored bounds and symbols set by one text
// are seen by the following one. A test that provokes errors lowers the abort level first, as an
// abort counts as a failure here.
ZebRun run(const std::string& text) {
  ZebRun r = zeb_run(text);
  EXPECT_FALSE(r.aborted) << r.out;
  return r;
}

// The distance-geometry store empty, as at start-up.
void reset_store() {
  // Clearing the hooks as well as the store matters: with no hooks set, a build meant for
  // embedding ends in the "embedding is not available" message that one test expects.
  dginit();
  dg_embedding_hooks() = DgEmbeddingHooks{};
}

// Copies the raw numbers out, as later statements may release or replace the store's own array.
// Both triangles and the diagonal are included, n * n values in all.
std::vector<float> stored_copy() {
  const DgStore& g = dg_store();
  return std::vector<float>(g.DG_BOUNDS.data(), g.DG_BOUNDS.data() + g.DG_BOUNDS_SIZE());
}

// ---- The store and its file ----

TEST(DgStore, ResizeKeepsOrDropsTheSelection) {
  zeb_fresh_start();
  DgStore& g = dg_store();
  EXPECT_FALSE(g.DG_BOUNDS.allocated());
  EXPECT_EQ(g.DG_EXPONENT, 2);
  EXPECT_EQ(g.DG_SCALE, 1.0);
  EXPECT_EQ(g.DG_VDW_STATE, 0);
  // Arbitrary selection values; they only have to be recognisable after the resize.
  g.DG_SELECTION = HeapArray<std::int64_t>(5);
  g.DG_SELECTED = 3;
  dgresz(16);
  // The argument of dgresz is the number of matrix entries, not of atoms: 16 entries make a matrix
  // of 4 atoms. Size 0 below releases the matrix and the selection together.
  EXPECT_EQ(g.DG_BOUNDS_SIZE(), 16);
  EXPECT_EQ(g.bounds().n, 4);
  EXPECT_EQ(g.DG_SELECTED, 3);  // a new matrix keeps the selection
  dgresz(0);
  EXPECT_FALSE(g.DG_BOUNDS.allocated());
  EXPECT_FALSE(g.DG_SELECTION.allocated());
  EXPECT_EQ(g.DG_SELECTED, 0);

  // A new matrix has every pair open, with upper bound 1e10 and lower bound 0, and zeros on the
  // diagonal. The tests below rely on this to tell a pair that was never set from one that was.
  Matrix m(3);
  EXPECT_EQ(m.up(1, 2), kNo);
  EXPECT_EQ(m.up(2, 3), kNo);
  EXPECT_EQ(m.low(1, 3), 0.0);
  for (std::int64_t i = 1; i <= 3; ++i) EXPECT_EQ(m.b().at(i, i), 0.0f);
}

// A file of records written here, read back by dgread.
struct FileCase {
  const char* what;
  // Writes the records to a unit that the loop has already opened; opening and closing are not its
  // job.
  std::function<void(std::int64_t unit)> write;
  DgFile::Status status;
  // Expected text of the problem, empty both for a good file and for one with another atom count.
  const char* problem;
};

TEST(DgStore, BoundsFileRecordsAreCheckedOneByOne) {
  zeb_fresh_start();
  // Three atoms give a file of five records: the entry count 9, three rows of three reals, and the
  // van der Waals state. The numbers in the expected messages count these records from 1.
  Matrix m(3);
  m.set(1, 2, 1.25, 1.5);
  m.set(2, 3, 0.5, 7.0);
  m.set(1, 3, 3.0, kNo);
  // Writes exactly one record per call, whatever the number of values that fill puts into it, so a
  // case can give a record a wrong length on purpose.
  auto rec = [](std::int64_t unit, auto&& fill) {
    RecordBuilder b;
    fill(b);
    EXPECT_TRUE(unit_write_record(unit, b.bytes()));
  };
  auto head = [&](std::int64_t u) { rec(u, [](RecordBuilder& b) { b.put_i8(9); }); };
  // Starts again at row 1 on each call. A case that calls it twice therefore repeats row 1, which
  // does no harm where reading stops at an earlier record.
  auto rows = [&](std::int64_t u, int count) {
    for (int k = 1; k <= count; ++k)
      rec(u, [&](RecordBuilder& b) {
        for (int j = 1; j <= 3; ++j) b.put_r4(m.b().at(k, j));
      });
  };
  auto state = [&](std::int64_t u) { rec(u, [](RecordBuilder& b) { b.put_i8(-1); }); };
  const std::vector<FileCase> cases = {
      {"complete", [&](std::int64_t u) { head(u), rows(u, 3), state(u); }, DgFile::Read, ""},
      {"written by dgwrit", [&](std::int64_t u) {
         // The count record is written separately because dgwrit begins with the rows. It supplies
         // the rows and the state; a further record would make the file count as damaged.
         head(u);
         EXPECT_TRUE(dgwrit(u, m.b(), -1));
       }, DgFile::Read, ""},
      {"another atom count", [&](std::int64_t u) { rec(u, [](RecordBuilder& b) { b.put_i8(16); }), rows(u, 3); },
       DgFile::WrongSize, ""},
      {"empty", [](std::int64_t) {}, DgFile::Damaged, "ends before record 1"},
      {"a short first record", [&](std::int64_t u) { rec(u, [](RecordBuilder& b) { b.put_i4(9); }), rows(u, 3); },
       DgFile::Damaged, "has a record 1 of the wrong length"},
      {"ends after two rows", [&](std::int64_t u) { head(u), rows(u, 2); }, DgFile::Damaged, "ends before record 4"},
      {"no state", [&](std::int64_t u) { head(u), rows(u, 3); }, DgFile::Damaged, "ends before record 5"},
      {"a row of two reals",
       [&](std::int64_t u) {
         // Record 3 is the second row with two reals instead of three. A full row and the state
         // follow, so the number of records is right and only the length can be the reason for
         // refusal.
         head(u), rows(u, 1);
         rec(u, [](RecordBuilder& b) { b.put_r4(1.0f).put_r4(2.0f); });
         rows(u, 1), state(u);
       },
       DgFile::Damaged, "has a record 3 of the wrong length"},
      {"a record after the state", [&](std::int64_t u) { head(u), rows(u, 3), state(u), state(u); }, DgFile::Damaged,
       "goes on after record 5"},
  };
  for (const FileCase& c : cases) {
    // Each case gets a file of its own, written and closed before it is opened again for reading,
    // so no records are left over from the case before.
    const std::string path = fixture_temp_name(".dat");
    bool err = false;
    vopen(41, path, "UNFORMATTED", "WRITE", err);
    ASSERT_FALSE(err) << c.what;
    c.write(41);
    vclose(41, "KEEP", err);
    vopen(41, path, "UNFORMATTED", "READ", err);
    const DgFile f = dgread(41, 3);
    vclose(41, "KEEP", err);
    EXPECT_EQ(f.status, c.status) << c.what;
    EXPECT_EQ(f.problem, c.problem) << c.what;
    // A refused file is judged by its status and problem text only; the checks of the contents
    // apply to complete files.
    if (c.status != DgFile::Read) continue;
    EXPECT_EQ(f.vdw_state, -1) << c.what;
    // The size is asserted before the comparison, since std::equal takes its length from the first
    // range and would read nine values from f.matrix whatever it holds.
    ASSERT_EQ(f.matrix.size(), 9) << c.what;
    EXPECT_TRUE(std::equal(m.m.begin(), m.m.end(), f.matrix.data())) << c.what;
  }
}

// ---- The statement ----

class Mmdg : public test::SettingsTest {
 protected:
  // The order counts: the fresh start comes first, then the empty store and hooks, and then the
  // peptide, which needs the initialised program.
  void SetUp() override {
    zeb_fresh_start();
    reset_store();
    run(pept_script());
  }
  // Built with the fixture, before SetUp empties the hooks, and destroyed after the test body. The
  // stubs refer to local variables of a test, so they must not stay in place once it has ended.
  ScopedValue<DgEmbeddingHooks> hooks_{dg_embedding_hooks(), dg_embedding_hooks()};
};

TEST_F(Mmdg, ReadBackEqualsTheStoredMatrixAndAFileIsClosedAfterReading) {
  const std::string file = fixture_temp_name(".dat");
  run("mmdg shortest=sparse storebounds end");
  const std::vector<float> kept = stored_copy();
  // The peptide has 200 atoms, so a full matrix holds 40000 values. Other numbers in these tests,
  // such as record 102 of a cut file, follow from this count.
  ASSERT_EQ(kept.size(), 200u * 200u);
  EXPECT_EQ(dg_store().DG_VDW_STATE, -1);
  // The same build written, then read back into the store.
  const ZebRun w = run("mmdg shortest=sparse selection=(resid 1) writebounds=" + file + " end");
  EXPECT_NE(w.out.find(" MMDG: writing smoothed bounds matrices to binary file. "), std::string::npos) << w.out;
  EXPECT_FALSE(dg_store().DG_BOUNDS.allocated());
  EXPECT_EQ(dg_store().DG_SELECTED, 0);  // written: everything released
  // VDW is excluded first so that the flags would now give state 0. Only a state taken from the
  // file can still be -1.
  run("flags exclude vdw end\nmmdg readbounds=" + file + " storebounds end");
  EXPECT_EQ(stored_copy(), kept);
  EXPECT_EQ(dg_store().DG_VDW_STATE, -1);  // the file's state, not the flags'
  std::string name = file;
  std::int64_t len = 0, unit = 0;
  // Starts as true so that the false checked below must come from the inquiry.
  bool opened = true, formatted = false, writing = false;
  vinqre("FILE", name, 132, len, opened, formatted, writing, unit);
  EXPECT_FALSE(opened);
  // Built without VDW the state is 0.
  run("mmdg storebounds end");
  EXPECT_EQ(dg_store().DG_VDW_STATE, 0);
}

TEST_F(Mmdg, ADamagedOrForeignFileLeavesTheStoreAsItWas) {
  const std::string good = fixture_temp_name(".dat"), cut = fixture_temp_name(".dat");
  run("mmdg writebounds=" + good + " end");
  {
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file has a count record, 200 rows and a state record as long as the count record. Half
    // of the bytes is therefore the count record plus exactly 100 rows: records 1 to 101 are whole
    // and number 102 is absent. The temporary stream closes at the end of the statement, before
    // the program reads the file.
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  // These bounds come from the reference coordinates, while the file was built with the default
  // setting. Rows of the cut file that reached the store would therefore show up in the
  // comparison.
  run("mmdg refe=coor storebounds end");
  const std::vector<float> kept = stored_copy();
  // The errors provoked from here on have to be reported without ending the program, which run()
  // would count as a failure.
  timer().ABORT_LEVEL = -6;
  const ZebRun r = run("mmdg readbounds=" + cut + " subs=(none) end");
  EXPECT_NE(r.out.find("%MMDG error encountered: bounds file " + cut + " ends before record 102."), std::string::npos)
      << r.out;
  EXPECT_EQ(stored_copy(), kept);
  // After the atom list changed, record 1 is refused.
  const ZebRun d = run("delete selection=(resid 5) end\nmmdg readbounds=" + good + " end\nmmdg recall end");
  EXPECT_NE(d.out.find(" SCRATC-warning: distance geometry bounds matrix erased."), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("Dimension of bounds matrix does not match number of atoms."), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("No bounds matrix is stored (STOREBounds keeps one, READBOunds reads one)."), std::string::npos)
      << d.out;
  EXPECT_FALSE(dg_store().DG_BOUNDS.allocated());
}

TEST_F(Mmdg, SettingsLastOneStatementButTheEnergyTermsStay) {
  // Sets nearly every option to something other than its default, so the second run can tell which
  // ones return to it. SCALe and EXPOnent are the two that must survive.
  const ZebRun r = run("mmdg refe=coor shortest=full bacc=0.5 tacc=-3 random metrization=(resid 1) -4 "
                       "scale=2.5 exponent=3 subs=(resid 2) group=(resid 1) 0.2 ? end");
  // A negative count is used by its absolute value; tacc is shown as given.
  EXPECT_NE(r.out.find(" RANDom metrization being used for      4 atoms."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" TACCuracy=******"), std::string::npos) << r.out;  // -3.0000 is 7 wide
  EXPECT_NE(r.out.find(" Number of rigid groups=    1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" A substructure consisting of     10 atoms is embedded."), std::string::npos) << r.out;
  // The first statement shows the options back at their defaults. In the second, exponent=1 is
  // refused and the 3 from the earlier statement stays.
  const std::string rest = run("mmdg ? end\nmmdg exponent=1 exponent=? scale=? end").out;
  EXPECT_NE(rest.find(" REFErence=PARAmeter"), std::string::npos) << rest;
  EXPECT_NE(rest.find(" SHORtest-path-algorithm=AUTO"), std::string::npos) << rest;
  EXPECT_NE(rest.find(" Number of rigid groups=    0"), std::string::npos) << rest;
  EXPECT_NE(rest.find(" All atoms are embedded."), std::string::npos) << rest;
  EXPECT_NE(rest.find("     SCALe=2.5000 EXPOnent=   3"), std::string::npos) << rest;
  EXPECT_NE(rest.find("%MMDG-ERR: EXPOnent must be an integer of 2 or more."), std::string::npos) << rest;
  EXPECT_EQ(dg_store().DG_EXPONENT, 3);
  EXPECT_EQ(dg_store().DG_SCALE, 2.5);
}

TEST_F(Mmdg, RigidGroupLimits) {
  timer().ABORT_LEVEL = -6;
  // Ten groups of every atom fill the 10 NATOM entries.
  std::string groups;
  // With 200 atoms the list holds 2000 entries, which ten groups fill exactly. The eleventh is
  // refused, and the empty group after it neither counts as a group nor raises a second error.
  for (int k = 0; k < 11; ++k) groups += " group=(all) 0.1";
  const ZebRun r = run("mmdg" + groups + " group=(none) 0.1 ? end");
  EXPECT_EQ(count_of(r.out, "%DGGROUP error encountered: total number of selectable atoms exceeded."), 1u) << r.out;
  EXPECT_NE(r.out.find(" Number of rigid groups=   10"), std::string::npos) << r.out;

  // With three atoms the other limit is met first: there may be as many groups as atoms. The
  // fourth group would bring the entries to 6 of 30, so only the group count can refuse it.
  make_structure({{"A", "C", 0, 0, 0}, {"B", "C", 1, 0, 0}, {"C", "C", 0, 1, 0}}, {}, {}, {}, {});
  const ZebRun s = run("mmdg group=(name A) 0.1 group=(name B) 0.1 group=(name C) 0.1 group=(all) 0.1 ? end");
  EXPECT_EQ(count_of(s.out, "%DGGROUP error encountered: number of rigid groups exceeded."), 1u) << s.out;
  EXPECT_NE(s.out.find(" Number of rigid groups=    3"), std::string::npos) << s.out;
}

TEST_F(Mmdg, AWriteThatCannotOpenKeepsTheMatrix) {
  // Without this the failed open would abort the program before the state of the store could be
  // checked.
  timer().ABORT_LEVEL = -6;
  const ZebRun r = run("mmdg writebounds=/nonexistent-folder/b.dat end");
  EXPECT_EQ(r.out.find("writing smoothed bounds"), std::string::npos) << r.out;
  // A successful write releases the matrix. Here nothing was written, so the bounds just computed
  // are kept even though storebounds was not given.
  EXPECT_TRUE(dg_store().DG_BOUNDS.allocated());
}

TEST_F(Mmdg, WithoutTheEmbeddingABuildForItIsReportedAndReleased) {
  // SetUp left the hooks empty, so the build has nowhere to go. Its matrix was made for this
  // statement alone and is released, unlike the recalled one below.
  const ZebRun r = run("mmdg end");
  EXPECT_NE(r.out.find("%MMDG-ERR: embedding is not available"), std::string::npos) << r.out;
  EXPECT_FALSE(dg_store().DG_BOUNDS.allocated());
  run("mmdg storebounds end");
  run("mmdg recall end");
  EXPECT_TRUE(dg_store().DG_BOUNDS.allocated());  // recalled bounds stay
  // An empty substructure does nothing at all.
  const ZebRun e = run("mmdg subs=(none) end");
  EXPECT_EQ(e.out.find("embedding is not available"), std::string::npos) << e.out;
  EXPECT_EQ(e.out.find("DGSMOOT"), std::string::npos) << e.out;
}

// What the embedding stages were given.
struct Seen {
  std::vector<std::string> calls;
  // The value -1 means that metrize was not called. It differs from a real count of 0, which the
  // substructure case expects for the exclusions.
  std::int64_t work_n = 0, nmetrize = -1, ncandidates = -1, excl = -1;
  std::vector<std::int64_t> candidates;
  // Becomes true when the stages work directly on the bounds matrix, as in the embedding of all
  // atoms, and stays false when a substructure has a matrix of its own.
  bool smooth = false, work_is_bounds = false;
  double seed = 0.0;
};

// Replaces all five stages, so a second call leaves nothing of the first. The functions keep a
// reference to seen, which must live as long as statements are run with them.
void stub_hooks(Seen& seen, bool success) {
  DgEmbeddingHooks& h = dg_embedding_hooks();
  // At this stage candidates still holds one flag per atom. The loop moves the flag of each
  // substructure atom to its position in the substructure and returns how many are 1. Working in
  // place is correct as long as the substructure list ascends, because position k then never
  // overtakes the atom number read for it.
  h.reduce = [&seen](DgEmbedding& e) {
    seen.calls.push_back("reduce");
    std::int64_t count = 0;
    for (std::int64_t k = 1; k <= e.work.n; ++k) {
      e.candidates[static_cast<std::size_t>(k - 1)] =
          e.candidates[static_cast<std::size_t>(e.substructure[static_cast<std::size_t>(k - 1)] - 1)];
      count += e.candidates[static_cast<std::size_t>(k - 1)] == 1;
    }
    return count;
  };
  h.metrize = [&seen](DgEmbedding& e) {
    seen.calls.push_back("metrize");
    seen.work_n = e.work.n;
    seen.work_is_bounds = e.work.m == e.bounds.m;
    seen.nmetrize = e.nmetrize;
    seen.ncandidates = e.ncandidates;
    // By now the driver has turned the flags into a list: its first ncandidates entries are atom
    // numbers in the numbering of the work matrix. Only these are copied.
    seen.candidates.assign(e.candidates.begin(), e.candidates.begin() + e.ncandidates);
    seen.excl = static_cast<std::int64_t>(e.excllist.size());
    // Read at the moment of the call, since later stages or statements could move the generator
    // on.
    seen.seed = seed().RANDOM_SEED;
  };
  h.complete = [&seen](DgEmbedding& e) {
    seen.calls.push_back("complete");
    seen.smooth = e.smooth;
  };
  h.metric = [&seen](DgEmbedding& e) {
    seen.calls.push_back("metric");
    // The metric matrix is a packed triangle with its diagonal: 20100 values for 200 atoms, 55 for
    // the substructure of 10.
    EXPECT_EQ(static_cast<std::int64_t>(e.metric.size()), e.work.n * (e.work.n + 1) / 2);
  };
  h.embed = [&seen, success](DgEmbedding&) {
    seen.calls.push_back("embed");
    // The result becomes the symbol $embedded, which the test displays after each statement.
    return success;
  };
}

TEST_F(Mmdg, TheEmbeddingStagesGetTheDriversSettings) {
  Seen whole;
  stub_hooks(whole, true);
  // Four atoms match the selection but only 2 are asked for, so the candidate list and the number
  // to metrize can be told apart.
  const ZebRun r = run("set seed=4711 end\nmmdg ordered metrization=(resid 1 and name C*) 2 end");
  EXPECT_NE(r.out.find(" MMDG:      2 atoms will be metrized in order."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" DGSETNX: found "), std::string::npos) << r.out;
  // No reduce here: with every atom embedded the numbering is already right.
  EXPECT_EQ(whole.calls, (std::vector<std::string>{"metrize", "complete", "metric", "embed"}));
  EXPECT_TRUE(whole.work_is_bounds);
  EXPECT_EQ(whole.work_n, 200);
  EXPECT_EQ(whole.nmetrize, 2);
  EXPECT_EQ(whole.ncandidates, 4);  // CA, CB, CG, C of residue 1
  EXPECT_EQ(whole.candidates, (std::vector<std::int64_t>{5, 7, 10, 13}));
  EXPECT_GT(whole.excl, 0);
  EXPECT_EQ(whole.seed, 4711.0);  // the exclusion sort's draws undone
  EXPECT_FALSE(whole.smooth);
  EXPECT_NE(run("display EMB=$embedded").out.find("EMB=TRUE"), std::string::npos);
  EXPECT_FALSE(dg_store().DG_BOUNDS.allocated());

  // A substructure: its own work matrix, candidates in its numbering, no VDW lists.
  Seen part;
  stub_hooks(part, false);
  // Nine atoms are asked for but only three match, and the number is cut to 3. Leaving out
  // "ordered" gives random metrization. With VDW excluded the exclusion list is not built, hence
  // the missing DGSETNX line and the size 0.
  const ZebRun p = run("flags exclude vdw end\nmmdg metrization=(resid 2 and name C*) 9 subs=(resid 2) end");
  EXPECT_NE(p.out.find(" MMDG:      3 atoms will be randomly metrized."), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("DGSETNX"), std::string::npos) << p.out;
  EXPECT_EQ(part.calls.front(), "reduce");
  EXPECT_FALSE(part.work_is_bounds);
  EXPECT_EQ(part.work_n, 10);
  EXPECT_EQ(part.ncandidates, 3);
  // Positions within the ten atoms of residue 2, not atom numbers of the peptide; the reduce stub
  // made this change.
  EXPECT_EQ(part.candidates, (std::vector<std::int64_t>{3, 5, 9}));  // CA, CB, C within residue 2
  EXPECT_EQ(part.excl, 0);
  EXPECT_FALSE(part.smooth);
  EXPECT_NE(run("display EMB=$embedded").out.find("EMB=FALSE"), std::string::npos);

  // Recalled bounds with nothing to metrize are already smooth, and stay stored.
  Seen again;
  stub_hooks(again, true);
  run("mmdg storebounds end");
  const ZebRun q = run("mmdg recall end");
  EXPECT_NE(q.out.find(" MMDG: no atoms will be metrized."), std::string::npos) << q.out;
  EXPECT_TRUE(again.smooth);
  // The reduce stage runs although no substructure was given, and the stored matrix is still there
  // afterwards for another recall.
  EXPECT_EQ(again.calls.front(), "reduce");
  EXPECT_TRUE(dg_store().DG_BOUNDS.allocated());
}

// ---- Covalent bounds ----

struct V3 {
  double x, y, z;
};
double dist(V3 a, V3 b) { return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z)); }

// The chain a-b-c-d: bond lengths, the angles at b and c, the dihedral.
std::array<V3, 4> chain(double b1, double b2, double b3, double t1, double t2, double phi) {
  const V3 b{0, 0, 0}, c{b2, 0, 0};
  const V3 a{b1 * std::cos(t1), b1 * std::sin(t1), 0};
  const V3 d{b2 - b3 * std::cos(t2), b3 * std::sin(t2) * std::cos(phi), b3 * std::sin(t2) * std::sin(phi)};
  return {a, b, c, d};
}

TEST(DgCovalent, OneFourKernelAtTheEndsOfItsRange) {
  struct Case {
    double b1, b2, b3, t1, t2;
  };
  const Case cases[] = {{1.53, 1.52, 1.53, 111.0, 112.0}, {1.0, 1.47, 1.33, 109.5, 121.0}, {1.4, 1.4, 1.4, 120.0, 120.0},
                        {2.1, 0.9, 1.7, 95.0, 150.0}};
  for (const Case& c : cases) {
    for (double phi : {0.0, PI, PI / 3.0}) {
      const auto p = chain(c.b1, c.b2, c.b3, c.t1 * DEGRAD, c.t2 * DEGRAD, phi);
      // Every pair but 1-4 gets its exact distance as both bounds, so the kernel has to return the
      // geometric 1-4 distance.
      Matrix m(4);
      for (auto [i, j] : {std::pair{1, 2}, {2, 3}, {3, 4}, {1, 3}, {2, 4}}) {
        const double d = dist(p[static_cast<std::size_t>(i - 1)], p[static_cast<std::size_t>(j - 1)]);
        m.set(i, j, d, d);
      }
      double up = 0, low = 0;
      // The first of the two dihedrals serves the upper bound and the second the lower one. Equal
      // angles must therefore give equal bounds; the calls with PI and 0 further down ask for
      // trans and cis.
      dgdis14(m.b(), 1, 2, 3, 4, phi, phi, up, low);
      EXPECT_EQ(up, low);
      // The tolerance allows for rounding the inputs to single precision. The check against the
      // formula below starts from the same rounded values and can be far tighter.
      EXPECT_NEAR(up, dist(p[0], p[3]), 1e-5) << c.b1 << " " << phi;
      // sqrt(h^2 + r1^2 + r2^2 - 2 r1 r2 cos phi) from the stored (single-precision) bounds.
      auto at = [&](int i, int j) { return m.up(i, j); };
      const double c1 = (at(1, 2) * at(1, 2) + at(2, 3) * at(2, 3) - at(1, 3) * at(1, 3)) / (2 * at(1, 2) * at(2, 3));
      const double c2 = (at(2, 3) * at(2, 3) + at(3, 4) * at(3, 4) - at(2, 4) * at(2, 4)) / (2 * at(2, 3) * at(3, 4));
      // The distance of the outer atoms along the middle bond; r1 and r2 are their distances from
      // its axis. For three bonds of 1.4 and angles of 120 degrees, h = 1.4 + 0.7 + 0.7 = 2.8 and
      // r1 = r2 = 1.212. That gives 2.8 for cis and sqrt(7.84 + 5.88) = 3.70 for trans.
      const double h = at(2, 3) - at(1, 2) * c1 - at(3, 4) * c2;
      const double r1 = at(1, 2) * std::sqrt(1 - c1 * c1), r2 = at(3, 4) * std::sqrt(1 - c2 * c2);
      EXPECT_NEAR(up, std::sqrt(h * h + r1 * r1 + r2 * r2 - 2 * r1 * r2 * std::cos(phi)), 1e-12);
    }
  }
  // Unset bounds give nothing; no pair of valid angles gives the contradiction 0 over 1e10.
  Matrix m(4);
  // Pair 2-4 is left open, so the angle at atom 3 is unknown and the result has to be "no bounds".
  m.set(1, 2, 1.5, 1.5), m.set(2, 3, 1.5, 1.5), m.set(3, 4, 1.5, 1.5), m.set(1, 3, 2.5, 2.5);
  double up = 0, low = 0;
  dgdis14(m.b(), 1, 2, 3, 4, PI, 0.0, up, low);
  EXPECT_EQ(up, kNo);
  EXPECT_EQ(low, 0.0);
  // The cosine of the angle at atom 3 would be (2.25 + 2.25 - 25) / 4.5, about -4.6, which no
  // angle has.
  m.set(2, 4, 5.0, 5.0);  // longer than two bonds of 1.5
  dgdis14(m.b(), 1, 2, 3, 4, PI, 0.0, up, low);
  EXPECT_EQ(up, 0.0);
  EXPECT_EQ(low, kNo);
}

// The index-based chain walk against the nested loops over the bond list.
TEST(DgCovalent, BondChainsComeInTheOrderOfTheBondList) {
  zeb_fresh_start();
  // The fixed seed keeps the bond list the same in every run. Forty bonds among twelve atoms give
  // branches, rings and probably repeated pairs.
  std::mt19937 g(49);
  std::uniform_int_distribution<std::int64_t> atom(1, 12);
  std::vector<std::int64_t> bi, bj;
  for (int k = 0; k < 40; ++k) {
    const std::int64_t a = atom(g), b = atom(g);
    // An atom bonded to itself is dropped, so the list may have fewer than 40 bonds before the
    // repeated one is added.
    if (a != b) bi.push_back(a), bj.push_back(b);
  }
  bi.push_back(bi[3]), bj.push_back(bj[3]);  // a bond given twice
  using Chain = std::array<std::int64_t, 4>;
  std::vector<Chain> want, got;
  const auto nb = static_cast<std::int64_t>(bi.size());
  // Bond i is the middle one, b-c. Bond j shares an atom with it, which becomes b, and its other
  // end is a. The order of the tests decides which atom is b when j repeats bond i.
  for (std::int64_t i = 0; i < nb; ++i) {
    for (std::int64_t j = 0; j < nb; ++j) {
      if (j == i) continue;
      std::int64_t a, b, c;
      if (bi[i] == bi[j]) b = bi[i], c = bj[i], a = bj[j];
      else if (bi[i] == bj[j]) b = bi[i], c = bj[i], a = bi[j];
      else if (bj[i] == bi[j]) b = bj[i], c = bi[i], a = bj[j];
      else if (bj[i] == bj[j]) b = bj[i], c = bi[i], a = bi[j];
      else continue;
      // Starting at j + 1 makes each pair of outer bonds count once; starting at 0 would also give
      // the chain read from its other end.
      for (std::int64_t k = j + 1; k < nb; ++k) {
        if (k == i) continue;
        std::int64_t d;
        if (bi[k] == c) d = bj[k];
        else if (bj[k] == c) d = bi[k];
        else continue;
        // When d is a, the three bonds close a three-membered ring and there is no 1-4 pair.
        if (d != a) want.push_back({a, b, c, d});
      }
    }
  }
  const BondIndex x(12, bi, bj);
  for_each_bond_chain(x, bi, bj, [&](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) {
    got.push_back({a, b, c, d});
  });
  // Makes sure that the comparison below covers a fair number of chains and does not succeed on
  // two empty lists.
  EXPECT_GT(want.size(), 100u);
  EXPECT_EQ(got, want);
}

// A small molecule with parameters and reference coordinates given directly.
class Covalent : public test::SettingsTest {
 protected:
  void SetUp() override {
    zeb_fresh_start();
    // Parameter lookup is turned off so that the equilibrium values which molecule() writes into
    // the structure stay in use.
    upcod() = LookupFlags{false, false, false, false, false};
    timer().ABORT_LEVEL = -6;
  }
  void TearDown() override {
    // Puts the abort level back to its default and removes the small molecule, so neither reaches
    // the next test.
    timer() = Timer{};
    clear_structure();
  }
  // Atoms at the points (reference and main coordinates), with the terms.
  static void molecule(const std::vector<V3>& p, const std::vector<std::array<std::int64_t, 2>>& bonds,
                       const std::vector<std::array<std::int64_t, 3>>& angles,
                       const std::vector<std::array<std::int64_t, 4>>& dihedrals,
                       const std::vector<std::array<std::int64_t, 4>>& impropers = {}) {
    std::vector<TestAtom> atoms;
    // Six names are available, so p may hold at most six points.
    static const char* names[] = {"A1", "A2", "A3", "A4", "A5", "A6"};
    for (std::size_t k = 0; k < p.size(); ++k) atoms.push_back({names[k], "C", p[k].x, p[k].y, p[k].z});
    make_structure(atoms, bonds, angles, dihedrals, impropers);
    Mtf& m = mtf();
    Cnstd& c = cnstd();
    // Mode COOR of dgseten reads the reference set. It starts out equal to the main coordinates,
    // and a case that wants an unknown reference must overwrite it after this call.
    for (std::int64_t i = 1; i <= m.NATOM; ++i) c.REFX(i) = coord().X(i), c.REFY(i) = coord().Y(i), c.REFZ(i) = coord().Z(i);
    // Equilibrium lengths and angles are measured from the points, so parameters and coordinates
    // describe the same molecule until a test changes one of them.
    for (std::int64_t t = 1; t <= m.NBOND; ++t)
      m.BOND_MINIMUM_DISTANCE(t) = dist(p[static_cast<std::size_t>(m.BOND_I(t) - 1)], p[static_cast<std::size_t>(m.BOND_J(t) - 1)]);
    for (std::int64_t t = 1; t <= m.NTHETA; ++t) {
      const V3 a = p[static_cast<std::size_t>(m.ANGLE_I(t) - 1)], b = p[static_cast<std::size_t>(m.ANGLE_J(t) - 1)],
               c3 = p[static_cast<std::size_t>(m.ANGLE_K(t) - 1)];
      const double ab = dist(a, b), cb = dist(c3, b), ac = dist(a, c3);
      // Law of cosines for the angle at the middle atom, in radians, as the structure stores it.
      m.ANGLE_MINIMUM_ANGLE(t) = std::acos((ab * ab + cb * cb - ac * ac) / (2 * ab * cb));
    }
  }
  static void terms(bool bond, bool angle, bool dihe, bool impr) {
    Enaccm& e = enaccm();
    e.TERMFLAG[slot::BOND] = bond, e.TERMFLAG[slot::ANGL] = angle, e.TERMFLAG[slot::DIHE] = dihe;
    e.TERMFLAG[slot::IMPR] = impr;
  }
  static Matrix covalent(double bacc, double tacc_deg, double pacc_deg, const char* mode) {
    Matrix m(mtf().NATOM);
    // Callers give accuracies in degrees, dgseten takes radians. The same pacc serves both
    // dihedrals and impropers, while bacc is a length.
    dgseten(m.b(), bacc, tacc_deg * DEGRAD, pacc_deg * DEGRAD, pacc_deg * DEGRAD, mode);
    return m;
  }
};

// The butane-like chain at a dihedral of 60 degrees; distances of 1 and 4 at other dihedrals.
const double kB1 = 1.53, kB2 = 1.52, kB3 = 1.54, kT1 = 111.0 * DEGRAD, kT2 = 109.0 * DEGRAD;
// The expected 1-4 distances of the tests below: the coordinates always have 60 degrees, so a
// bound at another dihedral can only come from parameters.
double d14(double phi) {
  const auto p = chain(kB1, kB2, kB3, kT1, kT2, phi);
  return dist(p[0], p[3]);
}
std::vector<V3> butane() {
  const auto p = chain(kB1, kB2, kB3, kT1, kT2, 60.0 * DEGRAD);
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(Covalent, EdgeCases) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::function<void(Matrix&, const std::string& out)> check;
    double bacc = 0.0, tacc = 0.0, pacc = 0.0;
    const char* mode = "PARA";
  };
  auto dihedral = [](double phase_deg, std::int64_t n) {
    Mtf& m = mtf();
    m.DIHEDRAL_MINIMUM_ANGLE(1) = phase_deg * DEGRAD;
    m.DIHEDRAL_PERIODICITY(1) = n;
  };
  auto plain = [&](bool bond, bool angle, bool dihe, bool impr, double phase, std::int64_t n) {
    // The returned function copies its arguments because it runs later, in the loop over the
    // cases. Inside it the molecule comes first: the other steps write to the first dihedral and
    // improper, which must exist by then.
    return [=] {
      molecule(butane(), {{{1, 2}}, {{2, 3}}, {{3, 4}}}, {{{1, 2, 3}}, {{2, 3, 4}}}, {{{1, 2, 3, 4}}},
               {{{1, 2, 3, 4}}});
      terms(bond, angle, dihe, impr);
      dihedral(phase, n);
      Mtf& m = mtf();
      m.IMPROPER_MINIMUM_ANGLE(1) = 0.0;
      m.IMPROPER_PERIODICITY(1) = 0;
    };
  };
  const float f14_0 = static_cast<float>(d14(0.0)), f14_pi = static_cast<float>(d14(PI));
  const std::vector<Case> cases = {
      {"BOND off, ANGL on: the 1-3 pairs stay open", plain(false, true, false, false, 0, 3),
       [](Matrix& m, const std::string&) {
         // A 1-3 distance follows from an angle and its two bonds. With BOND off those lengths
         // have no bounds, so the angle alone gives nothing.
         EXPECT_EQ(m.up(1, 3), kNo);
         EXPECT_EQ(m.low(1, 3), 0.0);
       }},
      {"ANGL off: no 1-4 bounds from parameters", plain(true, false, true, true, 0, 0),
       [](Matrix& m, const std::string&) {
         EXPECT_EQ(m.up(1, 4), kNo);
         EXPECT_EQ(m.low(1, 4), 0.0);
       }},
      {"ANGL off: a planar dihedral still gets its reference distance", plain(true, false, true, false, 0, 1),
       [](Matrix& m, const std::string&) {
         // In mode COOR a dihedral of periodicity 1 takes the distance found in the reference
         // coordinates, plus and minus bacc, and so needs no angle bounds.
         EXPECT_FLOAT_EQ(m.up(1, 4), d14(60 * DEGRAD) + 0.05);
         EXPECT_FLOAT_EQ(m.low(1, 4), d14(60 * DEGRAD) - 0.05);
       },
       0.05, 0, 0, "COOR"},
      {"periodicity 3: cis to trans", plain(true, true, true, false, 0, 3),
       [&](Matrix& m, const std::string&) {
         EXPECT_NEAR(m.low(1, 4), f14_0, 2e-6);
         EXPECT_NEAR(m.up(1, 4), f14_pi, 2e-6);
       }},
      {"periodicity 3 from coordinates: only the bond chain", plain(true, true, true, false, 0, 3),
       [&](Matrix& m, const std::string&) {
         // Periodicity 3 does not count as planar, so the reference distance at 60 degrees is not
         // used and the cis to trans range remains.
         EXPECT_NEAR(m.low(1, 4), f14_0, 2e-6);
         EXPECT_NEAR(m.up(1, 4), f14_pi, 2e-6);
       },
       0, 0, 0, "COOR"},
      {"periodicity 1, phase 0: around trans", plain(true, true, true, false, 0, 1),
       [&](Matrix& m, const std::string&) {
         // pi -/+ 10 degrees have one cosine: both bounds at 170 degrees.
         EXPECT_NEAR(m.up(1, 4), d14(PI - 10 * DEGRAD), 2e-6);
         EXPECT_NEAR(m.low(1, 4), d14(PI - 10 * DEGRAD), 2e-6);
       },
       0, 0, 10},
      {"improper at 0 with IACC 2: evaluated at -2 and +2 only", plain(true, true, false, true, 0, 0),
       [](Matrix& m, const std::string&) {
         // Both ends of the range have the same cosine, so the bounds coincide at the distance for
         // 2 degrees and the slightly shorter cis distance is left outside.
         EXPECT_NEAR(m.low(1, 4), d14(2 * DEGRAD), 2e-6);
         EXPECT_NEAR(m.up(1, 4), d14(2 * DEGRAD), 2e-6);
       },
       0, 0, 2},
      {"BACC 0: bonded pairs hold b0 exactly", plain(true, false, false, false, 0, 0),
       [](Matrix& m, const std::string&) {
         // The upper bound of a pair is stored at (smaller, larger) and the lower bound at
         // (larger, smaller). Checking both places fixes this layout.
         EXPECT_EQ(m.b().at(1, 2), static_cast<float>(kB1));
         EXPECT_EQ(m.b().at(2, 1), static_cast<float>(kB1));
         EXPECT_EQ(m.up(3, 4), static_cast<float>(kB3));
       }},
      {"an angle range through 180 degrees: the straight line is never reached",
       [&] {
         // The points only roughly match the case; the exact lengths of 1.5 and the angle of 179
         // degrees are set below. With an accuracy of 2 degrees the range is 177 to 181.
         molecule({{0, 0, 0}, {1.5, 0, 0}, {3.0, 0.02, 0}}, {{{1, 2}}, {{2, 3}}}, {{{1, 2, 3}}}, {});
         mtf().BOND_MINIMUM_DISTANCE(1) = mtf().BOND_MINIMUM_DISTANCE(2) = 1.5;
         mtf().ANGLE_MINIMUM_ANGLE(1) = 179.0 * DEGRAD;
         terms(true, true, false, false);
       },
       [](Matrix& m, const std::string&) {
         // 181 degrees has the cosine of 179.
         EXPECT_NEAR(m.up(1, 3), std::sqrt(2 * 1.5 * 1.5 * (1 - std::cos(179 * DEGRAD))), 2e-6);
         EXPECT_NEAR(m.low(1, 3), std::sqrt(2 * 1.5 * 1.5 * (1 - std::cos(177 * DEGRAD))), 2e-6);
         EXPECT_LT(m.up(1, 3), static_cast<float>(3.0));
       },
       0, 2},
      {"a three-membered ring: the diagonal stays 0",
       [] {
         molecule({{0, 0, 0}, {1.5, 0, 0}, {0.75, 1.3, 0}}, {{{1, 2}}, {{2, 3}}, {{3, 1}}},
                  {{{1, 2, 3}}, {{2, 3, 1}}, {{3, 1, 2}}}, {});
         terms(true, true, true, false);
       },
       [](Matrix& m, const std::string&) {
         // The 1-4 walk around a ring of three could come back to its first atom and write a bound
         // for an atom with itself.
         for (std::int64_t i = 1; i <= 3; ++i) EXPECT_EQ(m.b().at(i, i), 0.0f) << i;
         EXPECT_FLOAT_EQ(m.up(1, 2), 1.51);
       },
       0.01, 2},
      {"unknown reference coordinates: one line per check, one error at the end",
       [&] {
         // Build first, then spoil the reference: molecule() fills the reference coordinates and
         // would overwrite the marker.
         plain(true, true, true, false, 0, 1)();
         cnstd().REFY(2) = UNKNOWN_COORD;
       },
       [](Matrix& m, const std::string& out) {
         // Atom 2: bonds 1-2 and 2-3, angle 2-3-4 (the angle 1-2-3 checks 1 and 3, the dihedral 1 and 4).
         EXPECT_EQ(count_of(out, " %DGSETEN-ERR: unknown reference coordinates for atom \"A   -1   -MOL -A2  \""), 3u)
             << out;
         EXPECT_EQ(count_of(out, "%DGSETEN error encountered: Unknown reference coordinates"), 1u) << out;
         EXPECT_GT(m.up(1, 2), 9000.0);  // merged from the marker all the same
       },
       0.01, 0, 0, "COOR"},
  };
  for (const Case& c : cases) {
    c.setup();
    // A placeholder of one atom, replaced inside the capture; the number of atoms is known only
    // after setup.
    Matrix m(1);
    const std::string out = captured([&] { m = covalent(c.bacc, c.tacc, c.pacc, c.mode); });
    SCOPED_TRACE(c.what);
    c.check(m, out);
  }
}

// A ring pair reached as 1-3 and as 1-4 keeps the tighter of each bound.
TEST_F(Covalent, FiveMemberedRingPairsKeepTheTighterBounds) {
  std::vector<V3> ring;
  // A regular pentagon of radius 1.2 has sides of 2 * 1.2 * sin 36 = 1.41 and diagonals of 2 * 1.2
  // * sin 72 = 2.28. Each diagonal is a 1-3 pair one way round and a 1-4 pair the other way.
  for (int k = 0; k < 5; ++k) ring.push_back({1.2 * std::cos(2 * PI * k / 5), 1.2 * std::sin(2 * PI * k / 5), 0.0});
  molecule(ring, {{{1, 2}}, {{2, 3}}, {{3, 4}}, {{4, 5}}, {{5, 1}}},
           {{{1, 2, 3}}, {{2, 3, 4}}, {{3, 4, 5}}, {{4, 5, 1}}, {{5, 1, 2}}}, {});
  // At 70 degrees the pair is about 2 * 1.41 * sin 35 = 1.62 apart by its angle, against 2.28 by
  // the chain round the other side. The two sources therefore differ clearly, and the merge can be
  // seen in the result.
  mtf().ANGLE_MINIMUM_ANGLE(3) = 70.0 * DEGRAD;  // the angle at atom 4 makes (3, 5) short
  terms(true, true, false, false);
  Matrix angles = covalent(0.01, 2, 2, "PARA");
  double up = 0, low = 0;
  // Bond 1-2 is first in the list and meets 2-3 and then 5-1, so this chain comes before all
  // others. The dihedral step then still sees the bounds that the angles left, and the matrix
  // without dihedrals can supply the expected values.
  dgdis14(angles.b(), 3, 2, 1, 5, PI, 0.0, up, low);  // the first chain met: 3-2-1-5
  terms(true, true, true, false);
  Matrix both = covalent(0.01, 2, 2, "PARA");
  EXPECT_GT(low, angles.low(3, 5));
  // The larger lower bound and the smaller upper bound win independently of each other; neither is
  // adjusted to the other if they cross.
  EXPECT_EQ(both.b().at(5, 3), static_cast<float>(std::max(angles.low(3, 5), low)));
  EXPECT_EQ(both.b().at(3, 5), static_cast<float>(std::min(angles.up(3, 5), up)));
}

TEST_F(Covalent, DihedralRestraintsAndRigidGroups) {
  molecule(butane(), {{{1, 2}}, {{2, 3}}, {{3, 4}}}, {{{1, 2, 3}}, {{2, 3, 4}}}, {});
  terms(true, true, false, false);
  // A restraint at 60 degrees with range 0 and one at 120 -/+ 30.
  cdihp(2);
  CdihStore& s = cdihlist();
  s.CDIH_COUNT = 2;
  for (int t = 0; t < 2; ++t) s.full.I[t] = 1, s.full.J[t] = 2, s.full.K[t] = 3, s.full.L[t] = 4;
  s.full.EQUIL[0] = 60 * DEGRAD, s.full.RANGE[0] = 0.0;
  s.full.EQUIL[1] = 120 * DEGRAD, s.full.RANGE[1] = 30 * DEGRAD;
  Matrix m = covalent(0, 0, 0, "PARA");
  dgsetdh(m.b());
  // The first restraint gives the distance at 60 degrees for both bounds, the second gives 90 to
  // 150 degrees. The smaller upper bound is from the first, the larger lower bound from the
  // second, and the lower one ends up above the upper one.
  EXPECT_NEAR(m.up(1, 4), d14(60 * DEGRAD), 2e-6);
  EXPECT_NEAR(m.low(1, 4), d14(90 * DEGRAD), 2e-6);  // the larger lower bound of the two
  // The restraints live in a shared store; emptying it keeps them out of later tests.
  cdihp(0);
  s.CDIH_COUNT = 0;

  // Groups: {2, 4} with a negative accuracy, the single atom {3}, {1, 2, 3}.
  Matrix g(4);
  // Group k holds the atoms from start[k] up to but not including start[k + 1], so start has one
  // entry more than there are groups.
  const std::vector<std::int64_t> start = {0, 2, 3, 6}, atoms = {2, 4, 3, 1, 2, 3};
  const std::vector<double> acc = {-0.5, 0.1, 0.0};
  // Rigid groups measure the main coordinates, not the reference set. Atom 3 is met in two pairs,
  // 1-3 and 2-3 of the last group, which gives the two messages below; the group of one atom has
  // no pair.
  coord().X(3) = UNKNOWN_COORD;
  const std::string out = captured([&] { dgsetrg(g.b(), start, atoms, acc); });
  const auto p = butane();
  EXPECT_FLOAT_EQ(g.up(2, 4), dist(p[1], p[3]) + 0.5);
  EXPECT_FLOAT_EQ(g.low(2, 4), dist(p[1], p[3]) - 0.5);
  EXPECT_FLOAT_EQ(g.up(1, 2), kB1);
  // Atoms 1 and 4 are together in no group, so their pair stays open.
  EXPECT_EQ(g.up(1, 4), kNo);
  EXPECT_EQ(count_of(out, " %DGSETRG-ERR: unknown reference coordinates for atom \"A   -1   -MOL -A3  \""), 2u) << out;
  EXPECT_EQ(count_of(out, "%DGSETRG error encountered: Unknown main coordinate set"), 1u) << out;
}

// ---- NOE bounds ----

TEST_F(Mmdg, NoeBounds) {
  // The three numbers after the selections are the distance, the part subtracted for the lower
  // bound and the part added for the upper. Restraint 1 allows 1.8 to 5.0 and restraint 2 allows
  // 3.0 to 5.5, so their common pair ends at 3.0 to 5.0.
  run("noe cv 2\n"
      "  assign (resid 3 and name HA) (resid 4 and name HA) 4.0 2.2 1.0\n"       // 1
      "  assign (resid 3 and name HA) (resid 4 and name HA) 3.5 0.5 2.0\n"       // 2: the same pair
      "  assign (resid 3 and name HB*) (resid 4 and name H) 3.0 2.9 1.0\n"       // 3: a methyl
      "  assign (resid 1 and name HA) (resid 2 and name HA) 3.0 1.0 1.0\n"       // 4: OR
      "    or (resid 1 and name HA) (resid 3 and name HA)\n"
      "  assign (resid 6 and name HA) (resid 7 and name HA*) 3.0 1.0 1.0 cv 2\n"  // 5: test set
      "  class two sqoffset two 0.5\n"
      "  assign (resid 5 and name HA) (resid 6 and name HA) 4.0 1.0 1.0\n"       // 6: offset
      "end");
  auto atom = [](const char* sel) {
    for (std::int64_t i = 1; i <= mtf().NATOM; ++i)
      if (mtf().RESID(i) + ":" + mtf().NAME(i) == sel) return i;
    // A missing atom is recorded as a failure, and the valid number 1 is returned so that the
    // matrix can still be indexed.
    ADD_FAILURE() << sel;
    return std::int64_t{1};
  };
  const std::int64_t ha3 = atom("3:HA"), ha4 = atom("4:HA"), h4 = atom("4:H"), ha1 = atom("1:HA"), ha2 = atom("2:HA");
  const std::int64_t ha5 = atom("5:HA"), ha6 = atom("6:HA"), ha7 = atom("7:HA2");
  const std::int64_t hb[3] = {atom("3:HB1"), atom("3:HB2"), atom("3:HB3")};
  Matrix m(mtf().NATOM);
  const std::string out = captured([&] { dgsetno(m.b(), true); });
  EXPECT_FLOAT_EQ(m.low(ha3, ha4), 3.0);
  EXPECT_FLOAT_EQ(m.up(ha3, ha4), 5.0);
  // The offset of class two lowers the upper bound from 5.0 to 4.5; the lower bound stays at 4.0 -
  // 1.0.
  EXPECT_FLOAT_EQ(m.up(ha5, ha6), 4.5);
  EXPECT_FLOAT_EQ(m.low(ha5, ha6), 3.0);
  EXPECT_EQ(m.up(ha1, ha2), kNo);
  EXPECT_EQ(m.up(ha6, ha7), kNo);
  const Cnstd& c = cnstd();
  double cx = 0, cy = 0, cz = 0;
  for (std::int64_t a : hb) cx += c.REFX(a) / 3, cy += c.REFY(a) / 3, cz += c.REFZ(a) / 3;
  for (std::int64_t a : hb) {
    // The correction is the distance of each hydrogen from the centre of the three in the
    // reference set. It is added to the upper bound of 4.0 and subtracted from the lower bound of
    // 0.1, where a negative result becomes 0.
    const double g = std::sqrt((c.REFX(a) - cx) * (c.REFX(a) - cx) + (c.REFY(a) - cy) * (c.REFY(a) - cy) +
                               (c.REFZ(a) - cz) * (c.REFZ(a) - cz));
    // Ensures that the correction is large enough for a missing one to be noticed.
    EXPECT_GT(g, 0.5);
    EXPECT_FLOAT_EQ(m.up(a, h4), 4.0 + g);
    EXPECT_EQ(m.low(a, h4), 0.0);  // 0.1 - g is negative
  }
  EXPECT_NE(out.find(" ambiguous restraint ignored at NOE #     4"), std::string::npos) << out;
  EXPECT_NE(out.find(" Pseudoatom correction applied to NOE #     3"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, " Pseudoatom correction applied to atom pair "), 3u) << out;
  EXPECT_NE(out.find("       \"A   -3   -ALA -HB1 \"       \"A   -4   -TRP -H   \""), std::string::npos) << out;
  EXPECT_NE(out.find(" distance range before correction:     4.0000    0.1000"), std::string::npos) << out;
  EXPECT_EQ(out.find("NOE #     5"), std::string::npos) << out;  // the test set says nothing

  // An unknown reference position: reported, raw bounds from there on, on again at the next call.
  run("noe assign (resid 3 and name HB*) (resid 4 and name HA) 3.0 1.0 1.0 end");  // 7
  cnstd().REFX(hb[1]) = UNKNOWN_COORD;
  // A new matrix is needed: bounds are merged with those already present, and older values could
  // hide the result of this call.
  Matrix raw(mtf().NATOM);
  const std::string warned = captured([&] { dgsetno(raw.b(), false); });
  EXPECT_EQ(count_of(warned, " %DGSETNO-WRN: unknown reference coordinates for atom \"A   -3   -ALA -HB2 \""), 1u)
      << warned;
  EXPECT_EQ(count_of(warned, "               Automatic pseudoatom correction wont be applied."), 1u) << warned;
  for (std::int64_t a : hb) {
    EXPECT_FLOAT_EQ(raw.up(a, h4), 4.0);  // restraint 3, uncorrected
    EXPECT_FLOAT_EQ(raw.up(a, ha4), 3.5);  // class two: 4 - 0.5
    EXPECT_FLOAT_EQ(raw.low(a, ha4), 2.0);
  }
  // The main coordinate is the value that the reference had before, because the peptide script
  // copied one set into the other.
  cnstd().REFX(hb[1]) = coord().X(hb[1]);
  Matrix again(mtf().NATOM);
  EXPECT_EQ(captured([&] { dgsetno(again.b(), false); }), "");
  EXPECT_GT(again.up(hb[0], h4), 4.0);
}

// ---- The exclusion list and van der Waals bounds ----

TEST_F(Covalent, ExclusionList) {
  molecule(butane(), {{{1, 2}}, {{2, 3}}, {{3, 4}}}, {}, {});
  // The first argument true asks for the number only, which callers use to size the arrays. Three
  // 1-2 pairs and two 1-3 pairs, each entered from both atoms, make 10.
  EXPECT_EQ(dgsetnx(true, {}, {}, {}, {}), 10);
  std::vector<std::int64_t> first(10), second(10), ptr(5), list(10);
  seed().RANDOM_SEED = 271828.0;
  const std::string out = captured([&] { dgsetnx(false, first, second, ptr, list); });
  EXPECT_EQ(out, " DGSETNX: found     10 exclusions (1--2, 1--3) for repulsive lower bounds.\n");
  // The partners of atom i are list entries ptr[i-1] up to but not including ptr[i]. Atom 2 owns
  // entries 2 to 4, which are the atoms 1, 3 and 4.
  EXPECT_EQ(ptr, (std::vector<std::int64_t>{0, 2, 5, 8, 10}));
  EXPECT_EQ(list, (std::vector<std::int64_t>{2, 3, 1, 3, 4, 1, 2, 4, 2, 3}));
  // The sort draws its pivots from the generator.
  const double after = seed().RANDOM_SEED;
  EXPECT_NE(after, 271828.0);
  // From the same seed the sort must leave the generator at the same value, or later random
  // choices could not be repeated.
  seed().RANDOM_SEED = 271828.0;
  captured([&] { dgsetnx(false, first, second, ptr, list); });
  EXPECT_EQ(seed().RANDOM_SEED, after);

  // A three-membered ring: every pair once as 1-2 and twice as 1-3.
  molecule({{0, 0, 0}, {1.5, 0, 0}, {0.75, 1.3, 0}}, {{{1, 2}}, {{2, 3}}, {{3, 1}}}, {}, {});
  const std::int64_t n = dgsetnx(true, {}, {}, {}, {});
  EXPECT_EQ(n, 12);
  first.assign(12, 0), second.assign(12, 0), ptr.assign(4, 0), list.assign(12, 0);
  captured([&] { dgsetnx(false, first, second, ptr, list); });
  EXPECT_EQ(ptr, (std::vector<std::int64_t>{0, 4, 8, 12}));
  // Repeated partners are not removed: atom 1 owns the first four entries and has each of its two
  // partners twice.
  EXPECT_EQ(std::vector<std::int64_t>(list.begin(), list.begin() + 4), (std::vector<std::int64_t>{2, 2, 3, 3}));

  // No bonds: nothing, and the pointers all 0.
  molecule({{0, 0, 0}, {1.5, 0, 0}}, {}, {}, {});
  // Filled with 7 so that the zeros checked below must have been written by the call.
  ptr.assign(3, 7);
  EXPECT_EQ(captured([&] { dgsetnx(false, {}, {}, ptr, {}); }),
            " DGSETNX: found      0 exclusions (1--2, 1--3) for repulsive lower bounds.\n");
  EXPECT_EQ(ptr, (std::vector<std::int64_t>{0, 0, 0}));
}

TEST_F(Covalent, VanDerWaalsLowerBounds) {
  molecule(butane(), {{{1, 2}}, {{2, 3}}, {{3, 4}}}, {}, {});
  for (std::int64_t i = 1; i <= 4; ++i) mtf().NONB_TYPE(i) = 1;
  // One type for all four atoms makes 3.0 the radius of each pair. Only pair 1-4 is neither a 1-2
  // nor a 1-3 pair and can get a lower bound.
  para().NB_RMIN.set(1, 1, 3.0);
  std::vector<std::int64_t> first(10), second(10), ptr(5), list(10);
  captured([&] { dgsetnx(false, first, second, ptr, list); });
  const std::vector<std::int64_t> all = {1, 2, 3, 4};
  struct Case {
    const char* what;
    double upper14, repel;
    std::int64_t code1, code4, npig;
    double want;
  };
  const Case cases[] = {
      {"no upper bound", kNo, 0.0, 0, 0, 1, 3.0},
      {"an upper bound at the radius", 3.0, 0.0, 0, 0, 1, 0.0},
      {"REPEl 0.8", kNo, 0.8, 0, 0, 1, 2.4},
      {"both atoms only in the first selection", kNo, 0.0, 1, 1, 1, 0.0},
      {"one in each selection", kNo, 0.0, 1, -1, 1, 3.0},
      {"no interaction-group pair", kNo, 0.0, 0, 0, 0, 0.0},
  };
  InteractionGroups& g = igroups();
  for (const Case& c : cases) {
    Matrix m(4);
    m.set(1, 4, 0.0, c.upper14);
    // With 0 the radius is used as it is; another value scales it, so 0.8 gives 0.8 * 3.0 = 2.4.
    nbnd().REPEL = c.repel;
    // Two atoms with code 0 interact, and so do 1 and -1, but 1 with 1 does not, since neither
    // atom is then in the second selection.
    g.membership(1)[0] = c.code1, g.membership(1)[3] = c.code4;
    g.NPIG = c.npig;
    dgsetnn(1, all, m.b(), ptr, list);
    EXPECT_FLOAT_EQ(m.low(1, 4), c.want) << c.what;
    EXPECT_EQ(m.low(1, 2), 0.0) << c.what;  // 1-2 and 1-3 partners never
    EXPECT_EQ(m.low(1, 3), 0.0) << c.what;
  }
  // The last case left no interaction group, with which the call below would set nothing.
  g.NPIG = 1;
  g.membership(1)[0] = g.membership(1)[3] = 0;
  nbnd().REPEL = 0.0;
  // Positions in a list of atoms: atom 1 at position 2 of (4, 1).
  Matrix sub(2);
  // The matrix is numbered by position in the given list, while ptr and list keep the atom
  // numbers. Pair (1, 2) of sub is thus atoms 4 and 1, and the exclusions must be looked up
  // through the list.
  dgsetnn(2, std::vector<std::int64_t>{4, 1}, sub.b(), ptr, list);
  EXPECT_FLOAT_EQ(sub.low(1, 2), 3.0);
}

// ---- Smoothing ----

struct Pair {
  std::int64_t i, j;
  double lo, hi;
};

// Pairs not given stay open, from 0 to 1e10.
Matrix matrix_of(std::int64_t n, const std::vector<Pair>& pairs) {
  Matrix m(n);
  for (const Pair& p : pairs) m.set(p.i, p.j, p.lo, p.hi);
  return m;
}

TEST(DgSmooth, ThreeAtomCases) {
  zeb_fresh_start();
  struct Case {
    const char* what;
    std::vector<Pair> given;
    const char* mode;
    std::vector<Pair> want;
  };
  // Two rules explain the values: an upper bound is at most the sum of two others, 1.5 + 1.5 =
  // 3.0, and a lower bound is at least another lower bound minus an upper one, 4.0 - 1.5 = 2.5. In
  // the contradiction, 5 - 1 = 4 is kept as a lower bound above the upper bound of 1.
  const std::vector<Case> cases = {
      {"two upper bounds", {{1, 2, 0, 1.5}, {2, 3, 0, 1.5}}, "FULL", {{1, 3, 0, 3.0}, {1, 2, 0, 1.5}}},
      {"two upper bounds, sparse", {{1, 2, 0, 1.5}, {2, 3, 0, 1.5}}, "SPAR", {{1, 3, 0, 3.0}}},
      {"a lower bound beyond an upper one", {{1, 2, 0, 1.5}, {2, 3, 4.0, kNo}}, "FULL", {{1, 3, 2.5, kNo}}},
      {"the same, sparse", {{1, 2, 0, 1.5}, {2, 3, 4.0, kNo}}, "SPAR", {{1, 3, 2.5, kNo}}},
      {"a contradiction", {{1, 2, 5.0, kNo}, {1, 3, 0, 1}, {2, 3, 0, 1}}, "FULL",
       {{1, 2, 5, 2}, {1, 3, 4, 1}, {2, 3, 4, 1}}},
      {"lower bound through the lower phase", {{1, 3, 5.0, kNo}, {2, 3, 0, 1}}, "FULL", {{1, 2, 4, kNo}}},
      {"the same, sparse: a later pass writes 0 back", {{1, 3, 5.0, kNo}, {2, 3, 0, 1}}, "SPAR", {{1, 2, 0, kNo}}},
  };
  for (const Case& c : cases) {
    Matrix m = matrix_of(3, c.given);
    captured([&] { dgsmoot(c.mode, m.b()); });
    for (const Pair& p : c.want) {
      EXPECT_FLOAT_EQ(m.low(p.i, p.j), p.lo) << c.what << " " << p.i << "-" << p.j;
      EXPECT_FLOAT_EQ(m.up(p.i, p.j), p.hi) << c.what << " " << p.i << "-" << p.j;
    }
  }
  // The full pass from atom 1 reaches lower(1,2) = 4 through its lower phase;
  // the sparse pass from atom 1 does too, and the one from atom 2 writes 0 back.
  Matrix f = matrix_of(3, {{1, 3, 5.0, kNo}, {2, 3, 0, 1}});
  // Copied before the full pass changes f, so both algorithms start from the same bounds.
  Matrix s = f;
  // The arguments are the source atom and the source of the pass before it; 0 starts afresh.
  FullSmoothing(f.b()).pass(1, 0);
  EXPECT_FLOAT_EQ(f.low(1, 2), 4.0);
  const DgTree t = dgtree(s.b());
  SparseSmoothing sparse(s.b(), t);
  sparse.pass(1, 0);
  EXPECT_FLOAT_EQ(s.low(1, 2), 4.0);
  sparse.pass(2, 1);
  EXPECT_EQ(s.low(1, 2), 0.0);
}

TEST(DgSmooth, ChoiceOfAlgorithmAndItsLines) {
  zeb_fresh_start();
  std::vector<Pair> dense, chain;
  // All 45 pairs are bounded and each counts from both of its atoms, giving 90 connections. The
  // chain has nine pairs and 18 connections, few enough for AUTO to choose the sparse algorithm.
  for (std::int64_t i = 1; i <= 10; ++i)
    for (std::int64_t j = i + 1; j <= 10; ++j) dense.push_back({i, j, 0.5, 2.0 * static_cast<double>(j - i)});
  for (std::int64_t i = 1; i < 10; ++i) chain.push_back({i, i + 1, 1.0, 1.5});
  Matrix d = matrix_of(10, dense), c = matrix_of(10, chain), one(1);
  EXPECT_EQ(captured([&] { dgsmoot("AUTO", d.b()); }),
            " DGSMOOT: number of connections:    90\n DGSMOOT: using full matrix bound smoothing algorithm.\n");
  EXPECT_EQ(captured([&] { dgsmoot("AUTO", c.b()); }),
            " DGSMOOT: number of connections:    18\n DGSMOOT: using sparse matrix bound smoothing algorithm.\n"
            " DGSMOOT: max. size of network (upper, lower):     1    2\n");
  // Nine steps of 1.5 along the chain add up to 13.5 for its ends.
  EXPECT_FLOAT_EQ(c.up(1, 10), 13.5);
  EXPECT_EQ(captured([&] { dgsmoot("FULL", c.b()); }), " DGSMOOT: using full matrix bound smoothing algorithm.\n");
  EXPECT_EQ(captured([&] { dgsmoot("SPAR", one.b()); }),
            " DGSMOOT: number of connections:     0\n DGSMOOT: using sparse matrix bound smoothing algorithm.\n"
            " DGSMOOT: max. size of network (upper, lower):     1    1\n");
  EXPECT_EQ(one.b().at(1, 1), 0.0f);
  // The result is a position counted from 1, and the first of equal minima is taken.
  EXPECT_EQ(dgmndx(std::vector<double>{3, 1, 2, 1}), 2);
}

// Random consistent bounds: full passes that start from the previous source
// give the same bounds as passes started afresh, sparse ones the same upper
// bounds; and a negative upper bound does not keep a pass from ending.
TEST(DgSmooth, PreviousSourceAndContradictions) {
  zeb_fresh_start();
  std::mt19937 g(2024);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::int64_t n = 30;
  std::vector<V3> p;
  for (std::int64_t i = 0; i < n; ++i) p.push_back({10 * u(g), 10 * u(g), 10 * u(g)});
  std::vector<Pair> given;
  for (std::int64_t i = 1; i <= n; ++i)
    for (std::int64_t j = i + 1; j <= n; ++j) {
      // Keeps about three pairs in ten of the 435. Every pair draws a number even when it is
      // skipped, so changing this limit also changes the bounds of the pairs that remain.
      if (u(g) > 0.3) continue;
      const double d = dist(p[static_cast<std::size_t>(i - 1)], p[static_cast<std::size_t>(j - 1)]);
      // Each range contains the true distance of two points in space, so the bounds can all be met
      // at once and no contradiction disturbs the comparison.
      given.push_back({i, j, std::max(0.0, d - 2 * u(g)), d + 2 * u(g)});
    }
  for (bool sparse : {false, true}) {
    Matrix chained = matrix_of(n, given), fresh = matrix_of(n, given);
    // The networks are taken from the bounds as given, before any pass has filled in further
    // pairs.
    const DgTree tc = dgtree(chained.b()), tf = dgtree(fresh.b());
    if (sparse) {
      SparseSmoothing a(chained.b(), tc), b(fresh.b(), tf);
      // The chained run names the preceding source, which for the first atom is 0, the same as a
      // fresh start. Both runs go through the atoms in the same order.
      for (std::int64_t s = 1; s <= n; ++s) a.pass(s, s - 1), b.pass(s, 0);
    } else {
      FullSmoothing a(chained.b()), b(fresh.b());
      for (std::int64_t s = 1; s <= n; ++s) a.pass(s, s - 1), b.pass(s, 0);
      a.pass(n, n);  // r = s: the last distances as they are, the same row written again
    }
    // The sparse lower bounds depend on where a pass starts; its upper bounds do not.
    for (std::size_t k = 0; k < chained.m.size(); ++k) {
      // The matrix is stored column by column: the remainder is the row and the quotient the
      // column, both from 0. For n = 30, k = 30 is row 0 and column 1, the upper bound of pair
      // 1-2.
      const bool upper = k % static_cast<std::size_t>(n) < k / static_cast<std::size_t>(n);
      if (sparse && !upper) continue;
      EXPECT_NEAR(chained.m[k], fresh.m[k], 1e-5 * std::max(1.0f, std::abs(fresh.m[k]))) << sparse << " " << k;
    }
  }
  for (const char* mode : {"FULL", "SPAR"}) {
    // Going back and forth over an upper bound of -1 would shorten a path each time, so a search
    // without a stop would never finish. One crossing gives 1-3 the bound -1 + 1 = 0, and nothing
    // lower is accepted.
    Matrix m = matrix_of(4, {{1, 2, 0, -1.0}, {2, 3, 0, 1.0}, {3, 4, 2.0, kNo}});
    captured([&] { dgsmoot(mode, m.b()); });
    EXPECT_GE(m.up(1, 3), 0.0) << mode;
  }
}

}  // namespace
}  // namespace zeb::test
