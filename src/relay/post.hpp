#pragma once
// One HTTP exchange with the relay.
