// Internal semantic dedupe package for vesk-memory.
//
// Exports nothing: include the modules of dedupe/semantic/ by their full paths.
#pragma once
