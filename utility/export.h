// Marks the few symbols that leave libkelvo.so; everything else is hidden.
#pragma once

#define KELVO_EXPORT __attribute__((visibility("default")))
