// Declaring, removing, renaming, querying and grouping the named reciprocal- and real-space objects.
#pragma once

// Usual usage (scripts, inside XRAY):
//   declare name=fobs domain=reciprocal type=complex end
//   declare name=map1 domain=real end
//   rename old=fobs new=fp domain=reciprocal end
//   query name=fp domain=reciprocal end      ! $OBJECT_EXIST, $OBJECT_TYPE, ...
//   group type=hl object=pa object=pb object=pc object=pd end
//   ungroup name=pa end
//   undeclare name=f* domain=reciprocal end
// Each statement reads its words up to END and acts then.  Declaring never
// allocates: a column is made at its first assignment, a map at its first
// use (xsfal, xmapal in xray.hpp).  The reflection-file reader calls
// xdeclare and xdecgroup for the blocks of a file.

#include <cstdint>
#include <span>
#include <string_view>

#include "xray/database/xobjects.hpp"

namespace zeb {

// DECLare ... END.  False when a table was full (XSFMX or XRHOMX reported
// through wrndie): the caller reads and drops the rest of its statement.
// rho_room: the real-space objects allowed (none inside a reflection file);
// with keep_same, a reciprocal-space object declared again with its own
// type is kept as it is (a reflection file read into the data it came from).
[[nodiscard]] bool xdeclare(std::int64_t rho_room = XRHOMX, bool keep_same = false);
// UNDEclare ... END: the objects whose name matches (NAME = pattern) or does
// not match (NAME # pattern) are removed, their storage freed, and the
// groups they belonged to dissolved.
void xudeclare();
// RENAme OLD=name NEW=name DOMAin=word END.
void xrename();
// QUERy NAME=name DOMAin=word END: $OBJECT_EXIST, and for a reciprocal-space
// object $OBJECT_TYPE, $OBJECT_USED, $OBJECT_GROUP, $OBJECT_GTYPE, $OBJECT_GORD.
void xquery();
// GROUp TYPE=word OBJEct=name ... END, or "?" for the list of the groups.
// With keep_same, a group given again as it stands (its type, its members
// in their order) is kept as it is.
void xdecgroup(bool keep_same = false);
// UNGRoup NAME = pattern ... END: every group with a selected member is dissolved.
void xdecungroup();

// xqtouch: the column is allocated and one of its first nrefl values is
// above 1e-10 in magnitude.
[[nodiscard]] bool xqtouch(std::string_view type, ReflColumn& column, std::int64_t nrefl);

// xglist: the groups of objects 1..n by their group numbers and orders.
// Groups come in the order of their first member; members of a group in
// group order 1, 2, ... up to the first missing order.  grouplist needs room
// for n entries, groupend for n+1: groupend[0] = 0 and the members of group
// g are grouplist[groupend[g-1] .. groupend[g]-1] (positions from 1).
void xglist(std::int64_t n, std::span<const std::int64_t> group, std::span<const std::int64_t> order,
            std::int64_t& ngroup, std::span<std::int64_t> grouplist, std::span<std::int64_t> groupend);

}  // namespace zeb
