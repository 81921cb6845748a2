// The DELEte and DUPLicate statements: removing selected atoms, and appending copies of them with their terms.
#pragma once

namespace zeb {

// DELEte ... SELEction=( ... ) [SORT=TRUE] END
void deltic();
// DUPLicate ... SELEction=( ... ) SEGId=name and/or RESIdue=name END
void duplic();

}  // namespace zeb
