// Helpers shared by the network configuration tests.
#pragma once
