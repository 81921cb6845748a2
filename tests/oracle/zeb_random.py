"""The program's random numbers in Python, for oracles and generators that must
draw the same sequence as zeb: the uniform generator (the seed of SET SEED),
its normal deviates, and the cross-validation partition drawn from it."""
import math

START_SEED = 314159.0


class ZebRandom:
    """One generator state; ZebRandom(seed) is zeb after SET SEED=seed."""

    def __init__(self, seed=START_SEED):
        self.seed = float(seed)

    def ggubfs(self):
        """seed := 16807 seed mod (2^31 - 1), a seed below 1 restarting from 314564; seed / (2^31 + 63)."""
        if self.seed < 1.0:
            self.seed = 314564.0
        self.seed = math.fmod(16807.0 * self.seed, 2147483647.0)
        return self.seed / 2147483711.0

    def gauss(self, am, sd, n=1):
        """am + sd (sum of twelve uniform numbers - 6) for n > 0; else +sd or -sd (-sd when u <= 0.5)."""
        if n > 0:
            s = 0.0
            for _ in range(12):
                s += self.ggubfs()
            return am + sd * (s - 6.0)
        return sd if self.ggubfs() > 0.5 else -sd

    def partition(self, count, p, trials):
        """The trials of PARTition=p over `count` restraints: a list with, per trial,
        the partition numbers and the count of each set 1..p; it ends with the
        first trial that leaves no set empty, or after `trials` trials."""
        out = []
        for _ in range(trials):
            part = []
            for r in range(count):
                k = min(max(int(p * self.ggubfs()) + 1, 1), p)
                part.append(r + 1 if p == count else k)
            counts = [0] * p
            for k in part:
                counts[k - 1] += 1
            out.append((part, counts))
            if min(counts) > 0:
                break
        return out
