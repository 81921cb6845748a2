"""Client of the energy server of the dynamics unit tests (MinimiserServer.Serve): the energy and gradient of a
protein of data/proteins built with AMBER99SB-ILDN, and runs of zxcgr and zxlbfgs, over two pipes."""
import os
import struct
import subprocess

import numpy as np


class EnergyServer:
    def __init__(self, unit_binary, protein, free_selection, statements="", log_path=os.devnull):
        """protein: a name of data/proteins; free_selection: the atoms that move (the others are fixed);
        statements: run after the protein is built (restraints, FLAGs)."""
        req_r, req_w = os.pipe()
        ans_r, ans_w = os.pipe()
        env = dict(os.environ, ZEB_MINSERVER_IN=str(req_r), ZEB_MINSERVER_OUT=str(ans_w))
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen([unit_binary, "--gtest_filter=MinimiserServer.Serve"], env=env,
                                     pass_fds=(req_r, ans_w), stdout=self.log, stderr=subprocess.STDOUT)
        os.close(req_r)
        os.close(ans_w)
        self.req = os.fdopen(req_w, "wb", buffering=0)
        self.ans = os.fdopen(ans_r, "rb", buffering=0)
        self.evaluations = 0
        self._send(struct.pack("=q", 1) + self._text(protein) + self._text(free_selection) + self._text(statements))
        self.n = self._int()
        self.x0 = self._vec(self.n)

    @staticmethod
    def _text(s):
        b = s.encode()
        return struct.pack("=q", len(b)) + b

    def _send(self, data):
        self.req.write(data)

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.ans.read(n - len(out))
            if not chunk:
                raise RuntimeError("energy server ended (see its log)")
            out += chunk
        return out

    def _int(self):
        return struct.unpack("=q", self._read(8))[0]

    def _real(self):
        return struct.unpack("=d", self._read(8))[0]

    def _vec(self, n):
        return np.frombuffer(self._read(8 * n), dtype=np.float64).copy()

    def energy(self, x):
        """f and gradient at x (the free coordinates)."""
        self.evaluations += 1
        self._send(struct.pack("=q", 2) + np.ascontiguousarray(x, dtype=np.float64).tobytes())
        f = self._real()
        return f, self._vec(self.n)

    def start_at(self, x):
        """Later cg and lbfgs runs start from x."""
        self._send(struct.pack("=q", 5) + np.ascontiguousarray(x, dtype=np.float64).tobytes())

    def cg(self, accuracy, max_calls, first_drop):
        self._send(struct.pack("=qdqd", 3, accuracy, max_calls, first_drop))
        code, calls, f = self._int(), self._int(), self._real()
        return code, calls, f, self._vec(self.n)

    def lbfgs(self, m, grad_tol, max_iter, max_eval, rms_stop=0.0):
        self._send(struct.pack("=qqdqqd", 4, m, grad_tol, max_iter, max_eval, rms_stop))
        reason, iterations, evals, evals_to_rms, f = self._int(), self._int(), self._int(), self._int(), self._real()
        return {"reason": reason, "iterations": iterations, "evaluations": evals, "evaluations_to_rms": evals_to_rms,
                "f": f, "xbest": self._vec(self.n)}

    def close(self):
        try:
            self._send(struct.pack("=q", 0))
        except OSError:
            pass
        self.req.close()
        self.ans.close()
        self.proc.wait(timeout=60)
        self.log.close()


def unit_binary(zeb):
    """The dynamics unit-test binary built beside zeb."""
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(zeb))), "tests", "zeb_unit_dynamics")
