//go:build ignore

// Prints the table that number_test.cpp checks json::FormatDouble against:
// one line per double, its IEEE bits in hex and encoding/json's text for it.
// Regenerate with: go run gen_floats.go > go_floats.txt
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"math/rand"
)

func main() {
	var values []float64
	add := func(f float64) {
		if math.IsNaN(f) || math.IsInf(f, 0) {
			return
		}
		values = append(values, f, -f)
	}

	for _, f := range []float64{0, 0.7, 1e21, 1e20, 1e-7, 1e-6, 123456789.125, 5e-324,
		math.MaxFloat64, math.SmallestNonzeroFloat64, 2.2250738585072014e-308, 0.1, 0.2, 0.3,
		1.0 / 3, 2.0 / 3, 100, 1e15, 1e16, 1e17, 123456789012345678, 1.5, 0.000001234,
		9007199254740992, 9007199254740993, 18069259348139128, 999999999999999900000} {
		add(f)
	}

	// The layout switches at 1e-6 and 1e21: the boundaries and their closest neighbours.
	for _, b := range []float64{1e-6, 1e21} {
		f := b
		for i := 0; i < 8; i++ {
			f = math.Nextafter(f, 0)
			add(f)
		}
		f = b
		for i := 0; i < 8; i++ {
			f = math.Nextafter(f, math.Inf(1))
			add(f)
		}
	}
	for e := -25; e <= 25; e++ {
		add(math.Pow(10, float64(e)))
	}

	r := rand.New(rand.NewSource(20240601))
	for i := 0; i < 1500; i++ {
		add(math.Float64frombits(r.Uint64()))
	}
	for i := 0; i < 1000; i++ {
		exp := r.Float64()*44 - 22
		add(math.Pow(10, exp))
	}
	// Integers between 2^54 and 1e21, where exact fixed expansion and
	// shortest digits disagree.
	for i := 0; i < 800; i++ {
		exp := 54 + r.Float64()*(math.Log2(1e21)-54)
		add(math.Floor(math.Pow(2, exp)))
	}
	for i := 0; i < 200; i++ {
		add(float64(r.Int63n(1000000)) * math.Pow(10, float64(r.Intn(40)-20)))
	}

	for _, f := range values {
		out, err := json.Marshal(f)
		if err != nil {
			panic(err)
		}
		fmt.Printf("%016x %s\n", math.Float64bits(f), out)
	}
}
