#pragma once
// The alert record and its sealing into the envelope only the phone can open.
