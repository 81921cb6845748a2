"""The MTZ file of made data: amplitudes FP, sigmas SIGFP and CCP4 free flags FreeR_flag, as
the data-making tools write it and tools/reflections_to_zeb.py reads it back (python3-gemmi,
numpy)."""

import os
import sys

import gemmi
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from zeb_files import write_with  # noqa: E402


def write_amplitudes(path, cell, spacegroup, hkl, fo, sigma, free, dataset):
    """Writes one data set of the reflections hkl (an N x 3 array) with their FP, SIGFP and
    FreeR_flag columns."""
    mtz = gemmi.Mtz(with_base=True)
    mtz.spacegroup = spacegroup
    mtz.set_cell_for_all(cell)
    mtz.add_dataset(dataset)
    for label, kind in (("FP", "F"), ("SIGFP", "Q"), ("FreeR_flag", "I")):
        mtz.add_column(label, kind)
    mtz.set_data(np.column_stack([np.asarray(hkl, float), fo, sigma, free]).astype(np.float32))
    write_with(str(path), mtz.write_to_file)
