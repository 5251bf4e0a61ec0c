package com.vardel.test;

import android.content.res.AssetManager;

/** Test stand-in for an Android context: only its assets. */
public class TestContext {
    private final AssetManager assets;

    public TestContext(String assetRoot, int chunk) {
        assets = new AssetManager(assetRoot, chunk);
    }

    public AssetManager getAssets() {
        return assets;
    }
}
