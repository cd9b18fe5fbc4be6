#pragma once
// How the panel's threads share the CPU when it is short, as with 64 runs
// ending steps at once: the pages (and a Stop pressed on them) stay prompt.

namespace station {

// The calling thread is run soon after it wakes, for a shorter turn each time
// (Linux 6.12 on; elsewhere nothing changes). Its niceness stays; threads it
// starts afterwards inherit both.
void wakePromptly();

// For a run's thread: a few steps nicer than it was (never less nice), so it
// gives way to the panel's, yet prompt when it wakes, since the event it has
// numbered and not yet filled holds back every page.
void yieldToThePanel();

}  // namespace station
