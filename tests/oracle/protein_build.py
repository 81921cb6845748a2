"""The zeb script that builds a prepared protein of data/proteins with the
force field of data/forcefield, as the oracles that need a real protein use it."""
import os


def protein_build_script(root, name="1hpv"):
    """Topology, parameters, SEGMent from the PDB file and its coordinates,
    with echo off."""
    d = os.path.join(os.path.abspath(root), "data")
    return """set echo=off end
topology @{d}/forcefield/amber99sb-ildn.top end
parameter @{d}/forcefield/amber99sb-ildn.par end
segment
  chain
    @{d}/forcefield/amber99sb-ildn-chain.inp
    coordinates @{d}/proteins/{n}.pdb
  end
end
coordinates @{d}/proteins/{n}.pdb
""".format(d=d, n=name)
