// The SEGMent statement: chains of residues from a sequence, from coordinate records or as copies of one molecule.
#pragma once

// Usual usage:
//   SEGMent NAME=PEP
//     CHAIn
//       LINK PEPT HEAD - ALA TAIL + GLY END   ! joins an ALA followed by a GLY
//       FIRSt NTER TAIL + ALA END  LAST CTER HEAD - GLY END
//       SEQUence ALA GLY END                 ! or COORdinates @chain.pdb
//     END
//   END
// Each residue is generated with genres and joined with the patch engine
// (model/genic); the statement ends with scratc and the status lines.

namespace zeb {

// The statement, called by the top-level loop for SEGM.
void segmnt();

}  // namespace zeb
