"""The tally of a check script: each expectation counted, the failed ones kept with their detail."""


class Check:
    def __init__(self):
        self.failures = []
        self.count = 0

    def expect(self, what, ok, detail=""):
        """Counts one expectation; a failed one is kept with its detail. Answers ok."""
        self.count += 1
        if not ok:
            self.failures.append(f"{what}: {detail}")
        return ok

    def finish(self, after_failures=None):
        """Prints the failures (then after_failures, a callable, when there are any) and the
        closing count line; answers the script's exit status."""
        for failure in self.failures:
            print("FAILED", failure)
        if self.failures and after_failures:
            after_failures()
        print(f"{self.count - len(self.failures)} passed, {len(self.failures)} failed")
        return 1 if self.failures else 0
