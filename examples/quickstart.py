"""A first look at korvel: a requirement, a trace, robustness, a monitor."""

import numpy as np

import korvel

print("korvel", korvel.__version__, "-", len(korvel.__all__), "exported names")

# A recorded run: speed oscillates under a limit of 30.
t = np.linspace(0.0, 10.0, 101)
trace = korvel.Trace(t, {"speed": 24.0 + 5.0 * np.sin(t), "limit": np.full(t.size, 30.0)})
print(trace)

# The requirement as text, then as built with operators.
always_below = korvel.Formula.parse("always[0, 5](speed < limit)")
print("formula:", always_below)

# Robustness: how far from violation the run stays (positive: it holds).
print("robustness at t=0:", always_below.robustness(trace))
strict = korvel.Formula.parse("always(speed < 28.5)")
print("robustness of", strict, "=", strict.robustness(trace))
print("violations:", [(round(v.start, 2), round(v.end, 2)) for v in strict.violations(trace)])

# The same requirement checked online, one sample at a time.
monitor = korvel.OnlineMonitor(strict)
for time, speed in [(0.0, 24.0), (0.1, 27.0), (0.2, 29.0)]:
    print("t =", time, "->", monitor.update(time, {"speed": speed}))

# Traces from CSV text, and a noise model with a binomial interval.
csv = korvel.Trace.from_csv("time,x\n0,1.5\n1,2.5\n2,-0.5\n")
print(csv, "eventually(x < 0):", korvel.Formula.parse("eventually(x < 0)").robustness(csv))
print(korvel.NoiseModel.gaussian(0.0, 0.5))
print(korvel.stats.wilson_interval(90, 100, 0.95))

# Statistical checking: the recorded speed is noisy; how likely is it that the
# requirement holds on the true signal? Each sample is the trace with fresh
# noise drawn from a seed, so the answer is reproducible.
lifting = korvel.LiftingRegistry()
lifting.register("speed", korvel.NoiseModel.gaussian(0.0, 1.0))
likely = korvel.Formula.parse("P >= 0.9 (always[0, 5](speed < limit))")
estimate = likely.check(trace, lifting, korvel.SmcConfig(samples=2000, seed=7))
print(estimate, estimate.interval)

# Synthesis: inputs u for x[k+1] = x[k] + u[k], starting at 0, that bring x
# above 1 within three steps and keep it below 2.
model = korvel.SystemModel.linear([[1.0]], [[1.0]], [0.0], ["x"], 1.0, 5)
goal = korvel.Formula.parse("eventually[0, 3](x > 1) and always(x < 2)")
plan = korvel.synthesis.synthesize(model, goal, korvel.Bounds([-1.0] * 5, [1.0] * 5))
print(plan, [round(u, 3) for u in plan.input])

# A requirement from the template library, with one parameter changed.
overshoot = korvel.SpecBuilder("controls/overshoot").with_param("max_overshoot", 0.1)
print(overshoot, "->", overshoot.build_formula())
