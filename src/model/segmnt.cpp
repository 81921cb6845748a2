// The SEGMent statement: chains of residues from a sequence, from coordinate records or as copies of one molecule.
#include "model/segmnt.hpp"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "interpreter/parser.hpp"
#include "interpreter/util.hpp"
#include "interpreter/zeb.hpp"
#include "model/coorio.hpp"
#include "model/genic.hpp"
#include "model/rtfio.hpp"
#include "services/cstack.hpp"
#include "services/fformat.hpp"
#include "services/hybrid_36_f.hpp"
#include "services/list_cap.hpp"
#include "services/machine_f.hpp"
#include "services/output.hpp"
#include "services/report.hpp"
#include "services/state.hpp"
#include "services/string.hpp"
#include "store/initia.hpp"
#include "store/mtf.hpp"

namespace zeb {

namespace {

constexpr std::int64_t kRuleMax = 2000;
const std::string kBlank = "    ";

std::string pad4(std::string_view s) { return padw(s, 4); }
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// Rules of one kind: one column of kRuleMax names per field, on the
// work-space stack for the whole statement.
template <std::size_t N>
class RuleTable {
 public:
  using Fields = std::array<std::string, N>;
  RuleTable(const char* kind, Fields defaults) : kind_(kind), defaults_(std::move(defaults)) {
    for (StackNames& c : cols_) c.take(kRuleMax);
  }
  bool empty() const { return n_ == 0; }
  void clear() { n_ = 0; }
  // The fields of a new rule, at their defaults; once all rules are taken
  // the last one is written over.  `put` stores them.
  Fields start() {
    if (n_ < kRuleMax) ++n_;
    else wrout(std::string(" %SEGMENT-ERR: max. number of ") + kind_ + " exceeded");
    return defaults_;
  }
  void put(const Fields& f) {
    for (std::size_t k = 0; k < N; ++k) cols_[k].set(n_ - 1, f[k]);
  }
  std::string field(std::int64_t r, std::size_t k) const { return std::string(cols_[k].name(r)); }
  // The first rule in the order of declaration whose field a holds x (and
  // field b holds y, when b is given), or -1.
  std::int64_t find(std::size_t a, std::string_view x, std::size_t b = N, std::string_view y = {}) const {
    for (std::int64_t r = 0; r < n_; ++r)
      if (cols_[a].name(r) == x && (b == N || cols_[b].name(r) == y)) return r;
    return -1;
  }

 private:
  const char* kind_;
  Fields defaults_;
  std::array<StackNames, N> cols_;
  std::int64_t n_ = 0;
};

// The fields of the rules.
enum LinkField : std::size_t { L_PATCH, L_HEAD_REF, L_HEAD_RES, L_TAIL_REF, L_TAIL_RES };
enum EndField : std::size_t { E_PATCH, E_REF, E_RES };
constexpr std::int64_t kListLabels = 150;  // the atoms a patch lists (100) and adds (50)

// Which (segment, residue identifier, residue name) the structure holds.
// Residues appear only through generation while the statement runs, so a
// key never seen is certainly absent; a key seen is checked against the
// atoms, since a patch may have removed the residue's last atom.
class ResidueKeys {
 public:
  void add(std::string_view seg, std::string_view res, std::string_view name) { seen_.insert(key(seg, res, name)); }
  bool exists(std::string_view seg, std::string_view res, std::string_view name) {
    if (!built_) build();
    if (!seen_.count(key(seg, res, name))) return false;
    const Mtf& m = mtf();
    const std::string s = trimmed(seg), r = trimmed(res), n = trimmed(name);
    for (std::int64_t a = 1; a <= m.NATOM; ++a)
      if (m.SEGID(a) == s && m.RESID(a) == r && m.RESNAME(a) == n) return true;
    return false;
  }
  void note_new_atoms(std::int64_t from) {
    if (!built_) return;  // build() will see them
    const Mtf& m = mtf();
    for (std::int64_t a = from; a <= m.NATOM; ++a) add(m.SEGID(a), m.RESID(a), m.RESNAME(a));
  }

 private:
  static std::string key(std::string_view seg, std::string_view res, std::string_view name) {
    return trimmed(seg) + '\n' + trimmed(res) + '\n' + trimmed(name);
  }
  void build() {
    built_ = true;
    const Mtf& m = mtf();
    for (std::int64_t a = 1; a <= m.NATOM; ++a) add(m.SEGID(a), m.RESID(a), m.RESNAME(a));
  }
  std::unordered_set<std::string> seen_;
  bool built_ = false;
};

// The CYX residues among atoms first..NATOM whose SG has no bond to another
// SG: each is a free sulphur until PATCh DISU joins it to a partner.  Said
// once per statement, the first residues by name, the rest counted; the
// usual script patches after SEGMent, so the lines say what is still to do.
void report_unpaired_cyx(std::int64_t first) {
  const Mtf& m = mtf();
  if (timer().MESSAGE_LEVEL < 5 || first > m.NATOM) return;
  auto sulphur = [&](std::int64_t a) { return m.RESNAME(a) == "CYX" && m.NAME(a) == "SG"; };
  std::vector<char> paired(static_cast<std::size_t>(m.NATOM) + 1, 0);
  for (std::int64_t b = 1; b <= m.NBOND; ++b) {
    const std::int64_t i = m.BOND_I(b), j = m.BOND_J(b);
    if (i < 1 || j < 1 || i > m.NATOM || j > m.NATOM || m.NAME(i) != "SG" || m.NAME(j) != "SG") continue;
    paired[static_cast<std::size_t>(i)] = paired[static_cast<std::size_t>(j)] = 1;
  }
  ListCap cap;
  for (std::int64_t a = first; a <= m.NATOM; ++a) {
    if (!sulphur(a) || paired[static_cast<std::size_t>(a)]) continue;
    if (cap.take())
      wrout(" SEGMNT-warning: CYX " + quoted(m.SEGID(a)) + " " + quoted(m.RESID(a)) +
            ": no disulphide yet, its SG is bonded to no other SG");
  }
  if (cap.count == 0) return;
  if (cap.rest() > 0) wrout(" SEGMNT-warning: " + std::to_string(cap.rest()) + " further such CYX not listed");
  wrout(" SEGMNT-warning: a disulphide needs PATCh DISU REFErence=1=(..) REFErence=2=(..)");
}

class Segment {
  // The statement's work space on the work-space stack, taken in this order
  // and given back in the reverse: the five LINK columns, the three FIRSt
  // and the three LAST columns, and the labels of a patch's atom list.
  RuleTable<5> links_{"LINK", {kBlank, "-   ", "*   ", "+   ", "*   "}};
  RuleTable<3> firsts_{"FIRST", {kBlank, "+   ", "*   "}};
  RuleTable<3> lasts_{"LAST", {kBlank, "-   ", "*   "}};
  StackNames labels_{kListLabels};
  PatchRefs refs_{labels_.chars()};

 public:
  void run() {
    Reader& r = rdr();
    const std::int64_t first = mtf().NATOM + 1;
    pusend("SEGMENT>");
    r.PARSER_DONE = false;
    while (!r.PARSER_DONE) {
      nextwd("SEGMENT>");
      const std::string k = word_key(4);
      if (k == "HELP") {
        zebhelp("zeb-segment");
      } else if (k == "NAME") {
        nexta4("SEGMent-name=", sid_);
        name_given_ = true;
      } else if (k == "MOLE") {
        molecule();
      } else if (k == "CHAI") {
        chain();
      } else {
        chkend("SEGMENT>", r.PARSER_DONE);
      }
    }
    r.PARSER_DONE = false;
    scratc();
    call_routine("show");
    report_unpaired_cyx(first);
  }

 private:
  // ---- Residue identifiers of SEQUence and MOLEcule ----
  std::string counted_rid(bool molecule) {
    std::string text, msg;
    if (!hy36encode(4, counter_, text, msg)) {
      wrout(" SEGMNT-err: specified");
      wrout(molecule ? " number of molecules exceeds RESId field" : " number of residues exceeds RESId field");
      wrout(" SEGMNT-err" + msg);
      wrndie(-5, "SEGMNT", molecule ? "Too many molecules specified." : "Too many residues specified.");
    }
    triml(text);
    return pad4(text);
  }
  void duplicate_message(const std::string& seg, const std::string& rid, const std::string& ren) {
    wrout(" %SEGMNT-ERR: attempt to enter duplicate residue " + seg + " " + rid + " " + ren);
  }
  void generate() {
    const Mtf& m = mtf();
    const std::int64_t from = m.NATOM + 1;
    // Nothing made before this residue names its atoms: patches of it and of
    // the next pair need not look at older terms.
    hint_prev_ = hint_cur_;
    hint_cur_ = PatchHint{from, {m.NBOND + 1, m.NTHETA + 1, m.NPHI + 1, m.NIMPHI + 1}, 0};
    genres(ren_, rid_, sid_);
    keys_.note_new_atoms(from);
    if (timer().MESSAGE_LEVEL >= 6)
      wrout(" SEGMNT: residue " + ren_ + " " + rid_ + " has been added to segid " + quoted(sid_));
  }
  void list_atoms(std::int64_t from, std::int64_t to, const std::string& label) {
    for (std::int64_t a = from; a <= to; ++a) refs_.add(label, a);
  }
  void apply(const std::string& name, PatchHint& hint) {
    patch(name, mtf().NATOM + 50, refs_, false, &hint);
    // Atoms before the last residue moved: what was known about them is gone.
    if (hint.moved_from > 0 && hint.moved_from < hint_cur_.first_atom) hint_cur_ = PatchHint{};
    refs_.clear();
  }

  // ---- First, following and last residue of a chain ----
  void segfir() {
    marker_ = mtf().NATOM;
    generate();
    if (firsts_.empty()) return;
    const std::int64_t rule = firsts_.find(E_RES, ren_);
    if (rule < 0) {
      if (timer().MESSAGE_LEVEL >= 10) wrout(" %Segmnt-info: No matching FIRST patch found");
      return;
    }
    patnam_ = firsts_.field(rule, E_PATCH);
    list_atoms(marker_ + 1, mtf().NATOM, firsts_.field(rule, E_REF));
    apply(patnam_, hint_cur_);
    if (timer().MESSAGE_LEVEL >= 6) wrout(" SEGMNT: " + patnam_ + " has been patched to " + ren_ + " " + rid_);
  }

  void seglnk(bool link_allowed) {
    const std::int64_t previous = marker_;
    marker_ = mtf().NATOM;
    generate();
    if (!links_.empty() && link_allowed) {
      const std::int64_t rule = links_.find(L_TAIL_RES, ren_, L_HEAD_RES, renold_);
      if (rule < 0) {
        // A chain left unlinked is worth knowing at the normal level.
        if (timer().MESSAGE_LEVEL >= 5) wrout(" %Segmnt-info: no matching LINK found");
      } else {
        patnam_ = links_.field(rule, L_PATCH);
        list_atoms(previous + 1, marker_, links_.field(rule, L_HEAD_REF));
        list_atoms(marker_ + 1, mtf().NATOM, links_.field(rule, L_TAIL_REF));
        apply(patnam_, hint_prev_);
        if (timer().MESSAGE_LEVEL >= 6)
          wrout(" SEGMNT: " + patnam_ + " has been patched to " + renold_ + " " + ridold_ + " and " + ren_ + " " +
                rid_);
      }
    }
    // The patch may have added, removed or moved atoms: find the last residue again.
    const Mtf& m = mtf();
    const std::int64_t n = m.NATOM;
    marker_ = 0;
    for (std::int64_t a = n - 1; a >= 1; --a)
      if (m.SEGID(a) != m.SEGID(n) || m.RESID(a) != m.RESID(n)) {
        marker_ = a;
        break;
      }
  }

  void seglas(const std::string& name, const std::string& rid) {
    if (lasts_.empty()) return;
    const std::int64_t rule = lasts_.find(E_RES, name);
    if (rule < 0) {
      if (timer().MESSAGE_LEVEL >= 10) wrout(" %Segmnt-info: no matching LAST patch found");
      return;
    }
    patnam_ = lasts_.field(rule, E_PATCH);
    list_atoms(marker_ + 1, mtf().NATOM, lasts_.field(rule, E_REF));
    apply(patnam_, hint_cur_);
    if (timer().MESSAGE_LEVEL >= 6) wrout(" SEGMNT: " + patnam_ + " has been patched to " + name + " " + rid);
  }

  std::int64_t in_chain() const { return counter_ - chain_start_; }
  void chain_message(const char* why, const std::string& seg) {
    if (timer().MESSAGE_LEVEL >= 5)
      wrout(std::string(" SEGMNT-info: ") + why + ff::I(in_chain(), 5) + " residues were inserted into segid " +
            quoted(seg));
  }

  // ---- MOLEcule ----
  void molecule() {
    Reader& r = rdr();
    ren_ = kBlank;
    std::int64_t copies = 1;
    pusend("MOLECULE>");
    r.PARSER_DONE = false;
    while (!r.PARSER_DONE) {
      nextwd("MOLECULE>");
      const std::string k = word_key(4);
      if (k == "NAME") nexta4("MOLEcule=", ren_);
      else if (k == "NUMB") nexti("NUMBer=", copies);
      else chkend("MOLECULE>", r.PARSER_DONE);
    }
    r.PARSER_DONE = false;
    for (std::int64_t c = 1; c <= copies; ++c) {
      ++counter_;
      rid_ = counted_rid(true);
      if (keys_.exists(sid_, rid_, ren_)) {
        duplicate_message(sid_, rid_, ren_);
        continue;
      }
      const std::int64_t from = mtf().NATOM + 1;
      genres(ren_, rid_, sid_);
      keys_.note_new_atoms(from);
    }
    if (timer().MESSAGE_LEVEL >= 6)
      wrout(" SEGMNT: " + ff::I(copies, 5) + " " + ren_ + " molecules have been added to segment " + quoted(sid_));
  }

  // ---- CHAIn ----

  void rule_block(const char* prompt, bool head, bool tail, std::string* head_ref, std::string* head_res,
                  std::string* tail_ref, std::string* tail_res) {
    Reader& r = rdr();
    pusend(prompt);
    r.PARSER_DONE = false;
    while (!r.PARSER_DONE) {
      nextwd(prompt);
      const std::string k = word_key(4);
      if (head && k == "HEAD") {
        nexta4("HEAD-reference=", *head_ref);
        nexta4("HEAD-residues=", *head_res);
      } else if (tail && k == "TAIL") {
        nexta4("TAIL-reference=", *tail_ref);
        nexta4("TAIL-residues=", *tail_res);
      } else {
        chkend(prompt, r.PARSER_DONE);
      }
    }
    r.PARSER_DONE = false;
  }

  void chain() {
    Reader& r = rdr();
    links_.clear();
    firsts_.clear();
    lasts_.clear();
    separate_ = convert_ = false;
    link_allowed_ = true;
    pusend("CHAIN>");
    r.PARSER_DONE = false;
    while (!r.PARSER_DONE) {
      nextwd("CHAIN>");
      bool used = false;
      miscom("CHAIN>", used);
      if (used) continue;
      const std::string k = word_key(4);
      if (k == "LINK") {
        auto f = links_.start();
        nexta4("LINK-patch=", f[L_PATCH]);
        rule_block("LINK>", true, true, &f[L_HEAD_REF], &f[L_HEAD_RES], &f[L_TAIL_REF], &f[L_TAIL_RES]);
        links_.put(f);
      } else if (k == "FIRS") {
        auto f = firsts_.start();
        nexta4("FIRSt-patch=", f[E_PATCH]);
        rule_block("FIRST>", false, true, nullptr, nullptr, &f[E_REF], &f[E_RES]);
        firsts_.put(f);
      } else if (k == "LAST") {
        auto f = lasts_.start();
        nexta4("LAST-patch=", f[E_PATCH]);
        rule_block("LAST>", true, false, &f[E_REF], &f[E_RES], nullptr, nullptr);
        lasts_.put(f);
      } else if (k == "SEQU") {
        sequence();
      } else if (k == "SEPA") {
        nextlo("SEPArate-by-segid=", separate_);
      } else if (k == "CONV") {
        nextlo("CONVert-chainid-to-segid=", convert_);
      } else if (k == "COOR") {
        coordinates();
      } else {
        chkend("CHAIN>", r.PARSER_DONE);
      }
    }
    r.PARSER_DONE = false;
  }

  // ---- SEQUence ----
  void sequence() {
    const DataReading reading;  // a sequence file comes in through it
    Reader& r = rdr();
    bool first = true;
    const std::int64_t start = counter_;
    std::string last_ren, last_rid;
    pusend("SEQUENCE>");
    r.PARSER_DONE = false;
    constexpr std::string_view element = "SEQUence-element (terminate with END) =";
    nextwd("SEQUENCE>");
    data_read_on_under(element);  // a file given first is read on under the element's prompt
    if (word_key(3) == "END") chkend("SEQUENCE>", r.PARSER_DONE);
    while (!r.PARSER_DONE) {
      std::string name;
      copyst(name, 4, r.CURRENT_WORD);
      ren_ = pad4(name);
      ++counter_;
      rid_ = counted_rid(false);
      if (keys_.exists(sid_, rid_, ren_)) {
        duplicate_message(sid_, rid_, ren_);
        --counter_;
      } else {
        if (first) {
          segfir();
          first = false;
        } else {
          seglnk(true);
        }
        renold_ = ren_;
        ridold_ = rid_;
        last_ren = ren_;
        last_rid = rid_;
      }
      nextwd(element);
      if (word_key(3) == "END") chkend("SEQUENCE>", r.PARSER_DONE);
    }
    r.PARSER_DONE = false;
    const std::int64_t made = counter_ - start;
    if (made > 0) {
      seglas(last_ren, last_rid);
      if (timer().MESSAGE_LEVEL >= 5)
        wrout(" SEGMNT: " + ff::I(made, 5) + " residues were inserted into segment " + quoted(sid_));
    }
  }

  // ---- COORdinates ----
  void end_chain_here() {
    first_ = true;
    ren_ = rid_ = kBlank;
    chain_start_ = counter_;
  }

  // A title line stored from a REMARK record, as REMARKS would, but taken
  // as it stands: record text is data.
  void remark_record() {
    Reader& r = rdr();
    TitleStore& t = title_store();
    if (!remark_run_ && t.TITLE_ACCUMULATE == 0) t.TITLE_COUNT = 0;
    remark_run_ = true;
    if (t.TITLE_COUNT < 1995) {
      const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(r.LINE_POSITION, 0));
      const std::size_t end = r.COMLYN.size() > 0 ? r.COMLYN.size() - 1 : 0;
      std::string text = from < end ? r.COMLYN.substr(from, end - from) : std::string();
      t.add(" REMARKS " + text);
    }
    r.LINE_POSITION = r.LINE_LENGTH();
  }

  static bool skipped_record(const std::string& w) {
    static const char* four[] = {"ORIG", "JRNL", "TURN", "SITE", "LINK"};
    static const char* five[] = {"CRYST", "SCALE", "DBREF", "TITLE", "HELIX", "SHEET", "SPLIT", "MTRIX"};
    static const char* six[] = {"ANISOU", "HEADER", "COMPND", "SOURCE", "KEYWDS", "EXPDTA", "AUTHOR",
                                "REVDAT", "SEQADV", "SEQRES", "MODRES", "FTNOTE", "HET   ", "HETNAM",
                                "HETSYN", "CAVEAT", "FORMUL", "SSBOND", "CONECT", "MASTER", "SPRSDE"};
    std::string k = w.substr(0, std::min<std::size_t>(w.size(), 6));
    k.resize(6, ' ');
    for (const char* s : four)
      if (k.compare(0, 4, s) == 0) return true;
    for (const char* s : five)
      if (k.compare(0, 5, s) == 0) return true;
    for (const char* s : six)
      if (k.compare(0, 6, s) == 0) return true;
    return false;
  }

  // A record of a COORdinates block as read: the residue an ATOM or HETATM
  // line names, a TER or a BREAK.  The block builds its residues once it has
  // read whole, so that a damaged record builds none.
  struct Record {
    enum Kind { Residue, Ter, Break };
    Kind kind = Residue;
    std::string ren, rid, sid;
    static Record of(Kind k) {
      Record r;
      r.kind = k;
      return r;
    }
  };

  void coordinates() {
    const DataReading reading;  // a coordinate file comes in through it
    Reader& r = rdr();
    if (timer().MESSAGE_LEVEL >= 10) wrout(" SEGMNT-info: sequence read from coordinate file");
    sidold_ = kBlank;
    ren_ = rid_ = kBlank;
    first_ = true;
    chain_start_ = counter_;
    bool saved_echo = false;
    std::int64_t depth = -1;
    remark_run_ = false;
    std::vector<Record> records;
    pusend("COOR>");
    r.PARSER_DONE = false;
    while (!r.PARSER_DONE) {
      nextwd("COOR>");
      const bool is_end = word_key(4) == "END ";
      if (depth < 0) {
        depth = r.STREAM_LEVEL;
      } else if (r.STREAM_LEVEL != depth && !is_end) {
        wrout(" SEGMNT-err: End of coordinate file without END statement.");
        wrout("             Please insert END statement and re-run.");
        wrndie(-5, "SEGMNT", "Fatal error in reading coordinates.");
      }
      if (saved_echo) r.ECHO_FLAG = true;
      const std::string& w = r.CURRENT_WORD;
      const std::string k4 = word_key(4);
      const bool remark = k4 == "REMA" || (remark_run_ && k4 == "TITL");
      if (!remark) remark_run_ = false;
      if (remark) {
        remark_record();
        continue;
      }
      bool used = false;
      miscom("COOR>", used);
      if (used) continue;
      if (k4 == "ATOM" || k4 == "HETA") {
        Record rec;
        if (!read_record(rec)) {
          r.PARSER_DONE = false;
          refuse_damaged_record("SEGMNT", "no residue built");
          return;
        }
        records.push_back(std::move(rec));
        saved_echo = r.ECHO_FLAG;
        r.ECHO_FLAG = false;
      } else if (word_key(3) == "TER") {
        r.LINE_POSITION = r.LINE_LENGTH();
        records.push_back(Record::of(Record::Ter));
        saved_echo = false;
      } else if (word_key(5) == "BREAK") {
        r.LINE_POSITION = r.LINE_LENGTH();
        records.push_back(Record::of(Record::Break));
      } else if (skipped_record(w)) {
        r.LINE_POSITION = r.LINE_LENGTH();
      } else {
        chkend("COOR>", r.PARSER_DONE);
        // The rest of a record line of another kind is data, not script.
        if (!r.PARSER_DONE) r.LINE_POSITION = r.LINE_LENGTH();
      }
    }
    r.PARSER_DONE = false;
    for (const Record& rec : records) {
      if (rec.kind == Record::Residue) {
        segatm(rec);
      } else if (rec.kind == Record::Ter) {
        if (in_chain() > 0) {
          seglas(ren_, rid_);
          chain_message("chain termination due to TER keyword. ", sid_);
        }
        end_chain_here();
      } else {
        first_ = false;
        link_allowed_ = false;
      }
    }
    if (in_chain() > 0) {
      seglas(ren_, rid_);
      chain_message("chain termination due to END keyword. ", sid_);
    }
  }

  // The residue of one ATOM or HETATM record, read from its line; false,
  // after reporting it, when its numbers cannot be read.
  bool read_record(Record& rec) {
    Reader& r = rdr();
    std::string line = r.COMLYN;
    if (line.size() < 80) line.resize(80, ' ');
    auto col = [&](std::size_t a, std::size_t b) { return line.substr(a - 1, b - a + 1); };
    struct Field {
      const char* name;
      std::size_t from, to;
    };
    for (const Field f : {Field{"x", 31, 38}, Field{"y", 39, 46}, Field{"z", 47, 54}, Field{"B", 61, 66}}) {
      bool ok = false;
      decodf(col(f.from, f.to), ok);
      if (!ok) {
        r.ERROR_FLAG = true;
        wrout(" %SEGMNT-ERR: ERROR during read");
        wrout(" %SEGMNT-ERR: " + unit_position(r.STREAM_UNIT[static_cast<std::size_t>(r.STREAM_LEVEL)]) + ": the " +
              f.name + " field \"" + col(f.from, f.to) + "\" is not a number");
        return false;
      }
    }
    std::string renx = col(18, 21);
    const char chain_id = line[21];
    const std::string number = col(23, 27);
    std::string sidx = col(73, 76);
    std::string ridx;
    if (number[4] == ' ') {
      ridx = number.substr(0, 4);
    } else {
      if (number[0] != ' ') {
        wrout(" %CREAD-ERR: residue ID and insertion character " + number + " exceed 4 characters.");
        wrndie(-5, "SEGMNT", "Unsupported PDB fields.");
      }
      ridx = number.substr(1, 4);
    }
    triml(ridx);
    triml(renx);
    rec.rid = pad4(ridx);
    rec.ren = pad4(renx);
    rec.sid = convert_ && chain_id != ' ' ? std::string(1, chain_id) + "   " : sidx;
    r.LINE_POSITION = r.LINE_LENGTH();
    return true;
  }

  // The record step for one residue record of a block that read whole.
  void segatm(const Record& rec) {
    const std::string &renx = rec.ren, &ridx = rec.rid, &sidx = rec.sid;
    if (separate_) {
      const bool new_residue = ridx != rid_ || renx != ren_;
      if (sidx == sidold_ && new_residue) {
        if (links_.find(L_TAIL_RES, renx, L_HEAD_RES, renold_) < 0) {
          if (in_chain() > 0) {
            seglas(ren_, rid_);
            chain_message("auto chain termination due to unavailable link. ", sidold_);
          }
          sidold_ = sidx;
          end_chain_here();
        }
      } else if (sidx != sidold_) {
        if (in_chain() > 0) {
          seglas(ren_, rid_);
          if (in_chain() > 1) chain_message("auto chain termination due to different segid.", sidold_);
        }
        sidold_ = sidx;
        end_chain_here();
      }
    }
    if (name_given_ && sid_ != sidx) {
      wrout(" %SEGMNT-ERR: segid in coordinate file does not match NAME.");
      wrndie(-5, "SEGMNT", " check NAME specification.");
    }
    if (ridx != rid_ || renx != ren_) {
      if (keys_.exists(sidx, ridx, renx)) {
        duplicate_message(sidx, ridx, renx);
        wrndie(-5, "SEGMNT", " check PDB file for residue duplications.");
      } else {
        ++counter_;
        sid_ = sidx;
        rid_ = ridx;
        ren_ = renx;
        if (first_) {
          segfir();
          first_ = false;
        } else {
          seglnk(link_allowed_);
        }
        ridold_ = rid_;
        renold_ = ren_;
      }
    }
    if (!link_allowed_) link_allowed_ = true;
  }

  // Statement state.
  std::string sid_ = kBlank;
  bool name_given_ = false;
  std::int64_t counter_ = 0;
  std::string ren_ = kBlank, rid_ = kBlank, renold_ = kBlank, ridold_ = kBlank, patnam_ = kBlank;
  std::int64_t marker_ = 0;
  std::int64_t chain_start_ = 0;
  bool first_ = true;
  ResidueKeys keys_;
  PatchHint hint_cur_, hint_prev_;  // what is known of the terms before the last two residues
  // CHAIn state.
  bool separate_ = false, convert_ = false, link_allowed_ = true;
  // COORdinates state.
  std::string sidold_ = kBlank;
  bool remark_run_ = false;
};

}  // namespace

void segmnt() {
  Segment s;
  s.run();
}

namespace {
const StatementRegistrar segm_reg("SEGM", segmnt);
}  // namespace

}  // namespace zeb
